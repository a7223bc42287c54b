// The attendant's station: one call per press of "Chamar", shown as delivered only once the server
// has relayed it back; the next ticket of the room's series is ready; the last calls it made, each
// with "Chamar de novo" for the patient who did not hear it.
(function () {
  'use strict';

  const SENT_SIZE = 5;

  // The server relays every call to every client of the room, the sender included: the call's own
  // echo is the receipt. One that has not come back by then did not reach the panels.
  const RECEIPT_MS = 3000;

  const NO_CONNECTION = 'Sem conexão com o servidor: não é possível chamar até a conexão voltar (tentando de novo…).';
  const BAD_KEY = 'Chave inválida: use só letras, números e - _ . ! # $ % & \' * + ^ ` | ~ (sem espaços).';

  const form = document.getElementById('call-form');
  const serverInput = document.getElementById('server');
  const keyInput = document.getElementById('key');
  const keyNote = document.getElementById('key-note');
  const ticketInput = document.getElementById('ticket');
  const deskInput = document.getElementById('desk');
  const callButton = document.getElementById('call');
  const blocked = document.getElementById('blocked');
  const status = document.getElementById('status');
  const lastCall = document.getElementById('last-call');
  const message = document.getElementById('message');
  const sentList = document.getElementById('sent');
  const sentEmpty = document.getElementById('sent-empty');

  // Newest first: { id, text, ticket, desk, repeat, time, state }, state 'sending', 'delivered'
  // or 'lost'. `text` is the message as it went out.
  let sent = [];

  // Why the station cannot call, or null when it can:
  // 'down' (no answer from the server), 'refused' (the server answers, and refused this station:
  // its key, its room or the page's origin), 'nokey' (the server takes calls only with a key),
  // 'badkey' (a key no protocol can carry), 'connecting'.
  let blockedBy = 'connecting';
  let serverNeedsKey = false;  // learnt from the server: a keyless call was closed with 1008

  // ---- the room's ticket series ----
  // Every desk of a room sees every call of the room, so each follows the series: after A002 at
  // any desk, the next ticket offered is A003. The highest number seen, per prefix.
  const series = new Map();
  let offered = '';  // the ticket the page put in the field; a ticket typed by hand is left alone

  const TICKET = /^(.*?)(\d+)$/;

  /** "A009" -> { prefix: "A", number: 9, width: 3 }; null for a ticket without a number. */
  function parseTicket(ticket) {
    const match = TICKET.exec(ticket);
    return match ? { prefix: match[1], number: Number(match[2]), width: match[2].length } : null;
  }

  const ticketOf = (prefix, number, width) => prefix + String(number).padStart(width, '0');

  /** The next ticket after `ticket` in its series: past every number the room has called. */
  function nextTicket(ticket) {
    const parsed = parseTicket(ticket);
    if (!parsed) return ticket;
    const highest = Math.max(parsed.number, series.get(parsed.prefix)?.number ?? 0);
    return ticketOf(parsed.prefix, highest + 1, parsed.width);
  }

  function offer(ticket) {
    offered = ticket;
    ticketInput.value = ticket;
    remember('senha', ticket);
  }

  /** A call seen in the room (ours or another desk's, live or replayed): the series moves on. */
  function follow(call) {
    const parsed = parseTicket(call.ticket);
    if (!parsed) return;
    const known = series.get(parsed.prefix);
    if (!known || parsed.number > known.number) series.set(parsed.prefix, parsed);
    const current = ticketInput.value.trim();
    const shown = parseTicket(current);
    const untouched = current === '' || current === offered;
    if (untouched && (!shown || shown.prefix === parsed.prefix) && (!shown || shown.number <= parsed.number)) {
      offer(nextTicket(call.ticket));
    }
  }

  // What the browser keeps for this desk, per server and room: the desk's number and the ticket
  // it offers next.
  function storageName(what) {
    return `nimbra-painel.${what}@${serverInput.value.trim()}`;
  }

  function remember(what, value) {
    try {
      localStorage.setItem(storageName(what), value);
    } catch {
      // Not kept: the page works the same for this visit.
    }
  }

  function recalled(what) {
    try {
      return localStorage.getItem(storageName(what)) || '';
    } catch {
      return '';
    }
  }

  // ---- what the desk sees ----

  const describe = (call) => `${call.ticket} — guichê ${call.desk}`;

  function clock(time) {
    return time.toLocaleTimeString('pt-BR', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  }

  const STATE_TEXT = { sending: 'enviando…', delivered: '✓ no painel', lost: '✗ não entregue' };

  // Built with textContent only, like everything else that shows a ticket.
  function renderSent() {
    sentList.replaceChildren(...sent.map((call) => {
      const item = document.createElement('li');
      item.className = call.state;
      const text = document.createElement('span');
      text.className = 'call-text';
      text.textContent = describe(call) + (call.repeat ? ' (de novo)' : '');
      text.title = describe(call);
      const time = document.createElement('time');
      time.dateTime = call.time.toISOString();
      time.textContent = clock(call.time);
      const state = document.createElement('span');
      state.className = 'delivery';
      state.textContent = STATE_TEXT[call.state];
      const again = document.createElement('button');
      again.type = 'button';
      again.className = 'again';
      // A call that never reached the panels is simply made again; one that did is a repeat.
      const label = call.state === 'lost' ? 'Chamar' : 'Chamar de novo';
      again.textContent = label;
      again.setAttribute('aria-label', `${label}: ${describe(call)}`);
      again.setAttribute('aria-describedby', 'blocked');
      again.disabled = blockedBy !== null || call.state === 'sending';
      again.addEventListener('click', () => {
        send(call.ticket, call.desk, call.state !== 'lost' || call.repeat);
      });
      const meta = document.createElement('span');
      meta.className = 'meta';
      meta.append(time, ' ', state);
      item.append(text, again, meta);
      return item;
    }));
    sentEmpty.hidden = sent.length > 0;
  }

  /** The line under the call button; a call that did not go, or was lost, stands out. */
  function say(text, failed = false) {
    message.textContent = text;
    message.classList.toggle('failed', failed);
  }

  /** Sends one call and waits for its echo; false, with the reason shown, when it could not go. */
  function send(ticket, desk, repeat) {
    const id = Nimbra.newCallId();
    const text = Nimbra.encodeCall(ticket, desk, { id, repeat, time: Date.now() });
    if (blockedBy !== null || !connection || !connection.send(text)) {
      say('Sem conexão: a chamada não foi feita.', true);
      return false;
    }
    const call = { id, text, ticket, desk, repeat, time: new Date(), state: 'sending' };
    call.timer = setTimeout(() => lose(call), RECEIPT_MS);
    say(`${repeat ? 'Chamando de novo' : 'Chamando'}: ${describe(call)}…`);
    sent = [call, ...sent.filter((c) => !(c.ticket === ticket && c.desk === desk))].slice(0, SENT_SIZE);
    renderSent();
    return true;
  }

  function delivered(id) {
    const call = sent.find((c) => c.id === id && c.state === 'sending');
    if (!call) return;
    clearTimeout(call.timer);
    call.state = 'delivered';
    say(`${call.repeat ? 'Chamada repetida' : 'Chamada'} no painel: ${describe(call)}`);
    renderSent();
  }

  function lose(call) {
    if (call.state !== 'sending') return;
    clearTimeout(call.timer);
    call.state = 'lost';
    // The ticket that did not go out is the one to call, not the one after it.
    if (!call.repeat && ticketInput.value.trim() === offered && sent[0] === call) offer(call.ticket);
    say(`Chamada NÃO entregue: ${describe(call)}. Chame de novo.`, true);
    renderSent();
  }

  const BLOCKED_TEXT = {
    down: NO_CONNECTION,
    connecting: NO_CONNECTION,
    badkey: BAD_KEY,
    nokey: 'Este servidor só aceita chamadas com a chave da estação: digite-a em "Chave da estação".',
  };

  function refusedText() {
    const room = new URL(window.location.href).searchParams.get('sala');
    const where = room ? ` para a sala "${room}"` : '';
    return keyInput.value.trim()
      ? `O servidor recusou esta chave${where}: confira a chave (ou o nome da sala, que distingue maiúsculas).`
      : `O servidor recusou a conexão${where}: confira o nome da sala (distingue maiúsculas) ou se esta página é permitida (Origens).`;
  }

  const STATUS_TEXT = { down: 'sem conexão', connecting: 'sem conexão', badkey: 'chave inválida', nokey: 'sem chave', refused: 'recusada' };

  function setBlocked(reason) {
    blockedBy = reason;
    document.body.classList.toggle('disconnected', reason !== null);
    status.textContent = reason === null ? 'conectado' : STATUS_TEXT[reason];
    document.body.dataset.state = reason ?? 'connected';
    callButton.disabled = reason !== null;
    blocked.hidden = reason === null;
    blocked.textContent = reason === 'refused' ? refusedText() : BLOCKED_TEXT[reason] ?? '';
    renderSent();
  }

  // ---- the connection ----

  let connection = null;

  function onStatus(isConnected) {
    if (isConnected) {
      setBlocked(serverNeedsKey && !keyInput.value.trim() ? 'nokey' : null);
      return;
    }
    // Nothing can come back on a closed connection: every call still waiting is lost. A receipt
    // shown before says nothing of the panels now.
    if (!sent.some((call) => call.state === 'sending')) say('');
    for (const call of sent) lose(call);
    if (blockedBy === null) setBlocked('down');
  }

  async function onClosed({ opened, code }, owner) {
    if (opened) {
      // Closed for what the station sent: without a key, it is the server asking for one; with a
      // key, the station went past the server's rate.
      if (code === 1008 && !keyInput.value.trim()) {
        serverNeedsKey = true;
        setBlocked('nokey');
      } else if (code === 1008) {
        say('O servidor fechou a conexão: chamadas demais em pouco tempo.', true);
      }
      return;
    }
    if (blockedBy === 'nokey') return;
    const answers = await Nimbra.serverAnswers(serverInput.value.trim());
    if (connection !== owner || connection.connected) return;  // reconnected, or replaced meanwhile
    setBlocked(answers ? 'refused' : 'down');
  }

  function onText(text) {
    const call = Nimbra.decodeCall(text);
    if (!call) return;
    lastCall.textContent = describe(call) + (call.repeat ? ' (de novo)' : '');
    if (call.id) delivered(call.id);
    follow(call);
  }

  function connect() {
    if (connection) {
      const old = connection;
      connection = null;
      old.stop();
    }
    say('');
    serverNeedsKey = false;
    const key = keyInput.value.trim();
    if (key && !Nimbra.isValidKey(key)) {
      setBlocked('badkey');
      return;
    }
    setBlocked('connecting');
    const address = serverInput.value.trim();
    const owner = new Nimbra.Connection(address, {
      onStatus: (isConnected) => { if (connection === owner) onStatus(isConnected); },
      onText,
      onClosed: (details) => { if (connection === owner) onClosed(details, owner); },
    }, Nimbra.protocolsFor(key));
    connection = owner;
    owner.start();
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const ticket = ticketInput.value.trim();
    const desk = deskInput.value.trim();
    if (!ticket || !desk) return;
    if (!send(ticket, desk, false)) return;
    offer(nextTicket(ticket));
    ticketInput.select();
  });

  function serverChanged() {
    keyInput.value = Nimbra.storedKey(serverInput.value.trim());
    keyNote.hidden = true;
    deskInput.value = recalled('guiche') || deskInput.value;
    connect();
  }

  serverInput.addEventListener('change', serverChanged);
  keyInput.addEventListener('change', () => {
    Nimbra.storeKey(serverInput.value.trim(), keyInput.value.trim());
    keyNote.hidden = true;
    connect();
  });
  deskInput.addEventListener('change', () => remember('guiche', deskInput.value.trim()));

  serverInput.value = Nimbra.serverAddress(window.location);
  const { key, replaced } = Nimbra.takeKey(window.location, serverInput.value);
  keyInput.value = key;
  keyNote.hidden = !replaced;
  deskInput.value = recalled('guiche');
  const nextStored = recalled('senha');
  if (nextStored) offer(nextStored);
  renderSent();
  connect();
})();
