// The wall panel: shows the latest call in large type, the few before it below, and chimes.
(function () {
  'use strict';

  const HISTORY_SIZE = 5;

  const status = document.getElementById('status');
  const currentBox = document.getElementById('current');
  const currentTicket = document.getElementById('current-ticket');
  const currentDesk = document.getElementById('current-desk');
  const history = document.getElementById('history');
  const soundButton = document.getElementById('sound');

  let current = null;  // { ticket, desk, time }

  // Browsers keep audio silent until someone interacts with the page. A kiosk started with
  // --autoplay-policy=no-user-gesture-required chimes at once; elsewhere one click or key press
  // on the panel turns the sound on, and the button says so until then.
  let audio = null;

  function enableSound() {
    if (!audio) audio = new AudioContext();
    audio.resume().then(updateSoundButton, updateSoundButton);
  }

  function updateSoundButton() {
    soundButton.hidden = audio !== null && audio.state === 'running';
  }

  function chime() {
    if (!audio || audio.state !== 'running') return;
    // Two falling tones, the "ding-dong" people in a waiting room already know.
    const start = audio.currentTime + 0.02;
    [[880, 0], [659.25, 0.45]].forEach(([frequency, offset]) => {
      const tone = audio.createOscillator();
      const volume = audio.createGain();
      tone.type = 'sine';
      tone.frequency.value = frequency;
      volume.gain.setValueAtTime(0.0001, start + offset);
      volume.gain.exponentialRampToValueAtTime(0.4, start + offset + 0.02);
      volume.gain.exponentialRampToValueAtTime(0.0001, start + offset + 1.2);
      tone.connect(volume).connect(audio.destination);
      tone.start(start + offset);
      tone.stop(start + offset + 1.25);
    });
  }

  function clock(time) {
    return time.toLocaleTimeString('pt-BR', { hour: '2-digit', minute: '2-digit' });
  }

  // Built with textContent only: any client of the server can send anything, markup included.
  function historyItem(call) {
    const item = document.createElement('li');
    const ticket = document.createElement('span');
    ticket.className = 'ticket';
    ticket.textContent = call.ticket;
    const desk = document.createElement('span');
    desk.className = 'desk';
    desk.textContent = `Guichê ${call.desk}`;
    const time = document.createElement('time');
    time.dateTime = call.time.toISOString();
    time.textContent = clock(call.time);
    item.append(ticket, desk, time);
    return item;
  }

  const keyOf = (call) => `${call.ticket}\n${call.desk}`;

  function show(call) {
    // A ticket called again moves to the top; it is never listed twice.
    for (const item of [...history.children]) {
      if (item.dataset.key === keyOf(call)) item.remove();
    }
    if (current && keyOf(current) !== keyOf(call)) {
      const item = historyItem(current);
      item.dataset.key = keyOf(current);
      history.prepend(item);
      while (history.children.length > HISTORY_SIZE) history.lastElementChild.remove();
    }
    current = call;
    currentTicket.textContent = call.ticket;
    currentDesk.textContent = call.desk;
    // Restart the highlight even when the same ticket is called twice in a row.
    currentBox.classList.remove('new');
    void currentBox.offsetWidth;
    currentBox.classList.add('new');
    chime();
  }

  function setConnected(connected) {
    document.body.classList.toggle('disconnected', !connected);
    status.textContent = connected ? 'conectado' : 'sem conexão';
  }

  soundButton.addEventListener('click', enableSound);
  document.addEventListener('keydown', enableSound);
  document.addEventListener('pointerdown', enableSound);

  // Try the sound straight away; where the browser says it would refuse, wait for a gesture.
  if (!navigator.getAutoplayPolicy || navigator.getAutoplayPolicy('audiocontext') === 'allowed') {
    enableSound();
  }
  updateSoundButton();

  const connection = new Nimbra.Connection(Nimbra.serverAddress(window.location), {
    onStatus: setConnected,
    onText(text) {
      const call = Nimbra.decodeCall(text);
      if (call) show({ ...call, time: new Date() });
    },
  });
  connection.start();
})();
