// The attendant's station: one call per press of "Chamar", then the next ticket is ready; the last
// calls it made, each with "Chamar de novo" for the patient who did not hear it.
(function () {
  'use strict';

  const SENT_SIZE = 5;
  const KEY_STORAGE = 'nimbra-painel.chave';
  const NO_CONNECTION = 'Sem conexão com o servidor: não é possível chamar até a conexão voltar (tentando de novo…).';

  const form = document.getElementById('call-form');
  const serverInput = document.getElementById('server');
  const keyInput = document.getElementById('key');
  const ticketInput = document.getElementById('ticket');
  const deskInput = document.getElementById('desk');
  const callButton = document.getElementById('call');
  const blocked = document.getElementById('blocked');
  const status = document.getElementById('status');
  const lastCall = document.getElementById('last-call');
  const message = document.getElementById('message');
  const sentList = document.getElementById('sent');
  const sentEmpty = document.getElementById('sent-empty');

  // Newest first: { text, ticket, desk, time }. `text` is the message as it went out, so that
  // calling again sends exactly the same one.
  let sent = [];
  let connected = false;

  // "A009" -> "A010", "99" -> "100": the number grows and keeps its zeros; no digits, no change.
  function nextTicket(ticket) {
    const match = /^(.*?)(\d+)$/.exec(ticket);
    if (!match) return ticket;
    const number = String(Number(match[2]) + 1).padStart(match[2].length, '0');
    return match[1] + number;
  }

  const describe = (call) => `${call.ticket} — guichê ${call.desk}`;

  function clock(time) {
    return time.toLocaleTimeString('pt-BR', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  }

  // Built with textContent only, like everything else that shows a ticket.
  function renderSent() {
    sentList.replaceChildren(...sent.map((call) => {
      const item = document.createElement('li');
      const text = document.createElement('span');
      text.className = 'call-text';
      text.textContent = describe(call);
      text.title = describe(call);
      const time = document.createElement('time');
      time.dateTime = call.time.toISOString();
      time.textContent = clock(call.time);
      const again = document.createElement('button');
      again.type = 'button';
      again.className = 'again';
      again.textContent = 'Chamar de novo';
      again.setAttribute('aria-label', `Chamar de novo: ${describe(call)}`);
      again.setAttribute('aria-describedby', 'blocked');
      again.disabled = !connected;
      again.addEventListener('click', () => send(call.text, call.ticket, call.desk, 'Chamada repetida'));
      item.append(text, time, again);
      return item;
    }));
    sentEmpty.hidden = sent.length > 0;
  }

  /** Sends one call; false, with the reason shown, when there is no connection to send it on. */
  function send(text, ticket, desk, done) {
    if (!connection || !connection.send(text)) {
      message.textContent = 'Sem conexão: a chamada não foi feita.';
      return false;
    }
    message.textContent = `${done}: ${describe({ ticket, desk })}`;
    sent = [{ text, ticket, desk, time: new Date() },
      ...sent.filter((call) => call.text !== text)].slice(0, SENT_SIZE);
    renderSent();
    return true;
  }

  function setConnected(isConnected, problem) {
    connected = isConnected;
    document.body.classList.toggle('disconnected', !connected);
    status.textContent = connected ? 'conectado' : 'sem conexão';
    // A call made while disconnected would be lost without anyone noticing: refuse it, say why,
    // and take back a "sent" that no longer says anything about the panels.
    callButton.disabled = !connected;
    blocked.hidden = connected;
    blocked.textContent = problem || NO_CONNECTION;
    if (!connected) message.textContent = '';
    renderSent();
  }

  // The station's key stays in this browser, never in the address bar, a bookmark or the history:
  // "?chave=" is taken once, stored, and removed from the address at once.
  function storedKey() {
    try {
      return localStorage.getItem(KEY_STORAGE) || '';
    } catch {
      return '';  // storage refused (a private window, a locked-down browser): typed each time
    }
  }

  function storeKey(key) {
    try {
      if (key) localStorage.setItem(KEY_STORAGE, key);
      else localStorage.removeItem(KEY_STORAGE);
    } catch {
      // Kept in the field for this visit only.
    }
  }

  function takeKeyFromAddress() {
    const page = new URL(window.location.href);
    if (!page.searchParams.has('chave')) return;
    storeKey(page.searchParams.get('chave').trim());
    page.searchParams.delete('chave');
    history.replaceState(history.state, '', page.pathname + page.search + page.hash);
  }

  let connection = null;

  function connect() {
    if (connection) connection.stop();
    message.textContent = '';
    const key = keyInput.value.trim();
    if (key && !Nimbra.isValidKey(key)) {
      connection = null;
      setConnected(false, 'Chave inválida: use só letras, números e - _ . ! # $ % & \' * + ^ ` | ~ (sem espaços).');
      return;
    }
    connection = new Nimbra.Connection(serverInput.value.trim(), {
      onStatus: setConnected,
      onText(text) {
        // The server relays every call to every client, this station included: seeing our own
        // call come back is the proof that it reached the panels' server.
        const call = Nimbra.decodeCall(text);
        if (call) lastCall.textContent = describe(call);
      },
    }, Nimbra.protocolsFor(key));
    connection.start();
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const ticket = ticketInput.value.trim();
    const desk = deskInput.value.trim();
    if (!ticket || !desk) return;
    if (!send(Nimbra.encodeCall(ticket, desk), ticket, desk, 'Chamada enviada')) return;
    ticketInput.value = nextTicket(ticket);
    ticketInput.select();
  });

  serverInput.addEventListener('change', connect);
  keyInput.addEventListener('change', () => {
    storeKey(keyInput.value.trim());
    connect();
  });

  takeKeyFromAddress();
  keyInput.value = storedKey();
  serverInput.value = Nimbra.serverAddress(window.location);
  renderSent();
  connect();
})();
