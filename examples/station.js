// The attendant's station: one call per press of "Chamar", then the next ticket is ready.
(function () {
  'use strict';

  const form = document.getElementById('call-form');
  const serverInput = document.getElementById('server');
  const ticketInput = document.getElementById('ticket');
  const deskInput = document.getElementById('desk');
  const callButton = document.getElementById('call');
  const status = document.getElementById('status');
  const lastCall = document.getElementById('last-call');
  const message = document.getElementById('message');

  // "A009" -> "A010", "99" -> "100": the number grows and keeps its zeros; no digits, no change.
  function nextTicket(ticket) {
    const match = /^(.*?)(\d+)$/.exec(ticket);
    if (!match) return ticket;
    const number = String(Number(match[2]) + 1).padStart(match[2].length, '0');
    return match[1] + number;
  }

  function setConnected(connected, problem) {
    document.body.classList.toggle('disconnected', !connected);
    status.textContent = connected ? 'conectado' : 'sem conexão';
    // A call made while disconnected would be lost without anyone noticing: refuse it.
    callButton.disabled = !connected;
    if (problem) message.textContent = `Endereço inválido: ${problem}`;
  }

  let connection = null;

  function connect() {
    if (connection) connection.stop();
    message.textContent = '';
    connection = new Nimbra.Connection(serverInput.value.trim(), {
      onStatus: setConnected,
      onText(text) {
        // The server relays every call to every client, this station included: seeing our own
        // call come back is the proof that it reached the panels' server.
        const call = Nimbra.decodeCall(text);
        if (call) lastCall.textContent = `${call.ticket} — guichê ${call.desk}`;
      },
    });
    connection.start();
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const ticket = ticketInput.value.trim();
    const desk = deskInput.value.trim();
    if (!ticket || !desk) return;
    if (!connection.send(Nimbra.encodeCall(ticket, desk))) {
      message.textContent = 'Sem conexão: a chamada não foi feita.';
      return;
    }
    message.textContent = `Chamada enviada: ${ticket} — guichê ${desk}`;
    ticketInput.value = nextTicket(ticket);
    ticketInput.select();
  });

  serverInput.addEventListener('change', connect);

  serverInput.value = Nimbra.serverAddress(window.location);
  connect();
})();
