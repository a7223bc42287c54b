// The wall panel: shows the latest call in large type, the few before it below, chimes, and with
// ?voz=1 speaks each call.
(function () {
  'use strict';

  const HISTORY_SIZE = 5;

  // Calls that do not say when they were made and arrive this soon after the connection opens are
  // taken for the recent calls a server sends a panel that has just joined: they are shown, silently. Generous, because a
  // busy machine delays the burst; a real call made in that second is shown all the same.
  const REPLAY_WINDOW_MS = 1000;

  // A ticket too long for its box shrinks down to this share of its size; past that, an ellipsis.
  const SMALLEST_FIT = 0.3;

  // A call's voice starts once its chime has rung out (two tones, 0.45 s apart, 1.2 s each).
  const VOICE_AFTER_CHIME_MS = 1700;

  const page = new URL(window.location.href);
  const voiceOn = page.searchParams.get('voz') === '1' && 'speechSynthesis' in window;

  const status = document.getElementById('status');
  const currentBox = document.getElementById('current');
  const currentTicket = document.getElementById('current-ticket');
  const currentDesk = document.getElementById('current-desk');
  const history = document.getElementById('history');
  const soundButton = document.getElementById('sound');
  const voiceState = document.getElementById('voice');
  const title = document.getElementById('title');
  const clockView = document.getElementById('clock');
  const currentRepeat = document.getElementById('current-repeat');

  // The room on the wall: "?titulo=" as given, else the room's name from "?sala=".
  const room = page.searchParams.get('sala');
  const heading = page.searchParams.get('titulo')?.trim() || (room ? `Sala ${room}` : '');
  if (heading) {
    title.textContent = heading;
    document.title = `${heading} — Painel de chamadas`;
  }

  let current = null;  // { ticket, desk, time }; time is null when not known

  // ---- sound ----
  // Browsers keep audio silent until someone interacts with the page. A kiosk started with
  // --autoplay-policy=no-user-gesture-required chimes at once; elsewhere one click or key press
  // on the panel turns the sound on, and a small button in the header says so until then.
  let audio = null;

  function enableSound() {
    if (!audio) {
      audio = new AudioContext();
      audio.onstatechange = updateSoundButton;
    }
    audio.resume().then(updateSoundButton, updateSoundButton);
  }

  function soundRunning() {
    return audio !== null && audio.state === 'running';
  }

  function updateSoundButton() {
    soundButton.hidden = soundRunning();
  }

  function chime() {
    if (!soundRunning()) return;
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

  // ---- voice ----
  // "A023" at desk 2 is spoken "Senha A 0 2 3, guichê 2": the ticket letter by letter and digit by
  // digit, as queue panels do, so that "A 0 2 3" is never heard as "a vinte e três".
  function spokenText(call) {
    const spelled = [...call.ticket.toUpperCase()]
      .filter((character) => /[\p{L}\p{N}]/u.test(character))
      .join(' ');
    return `${call.repeat ? 'Repetindo, senha' : 'Senha'} ${spelled}, guichê ${call.desk}`;
  }

  function brazilianVoice() {
    const voices = window.speechSynthesis.getVoices();
    const lang = (voice) => voice.lang.replace('_', '-').toLowerCase();
    return voices.find((v) => lang(v) === 'pt-br') ?? voices.find((v) => lang(v).startsWith('pt')) ?? null;
  }

  // The voice's trouble is shown, never waited on: a wall that stays silent must say why.
  function voiceFailed(why) {
    voiceState.textContent = `🔇 ${why}`;
    voiceState.hidden = false;
  }

  function voiceWorked() {
    voiceState.hidden = true;
  }

  /** Speaks `text`; `done()` once it ended, failed, or an engine that never reports gave up. */
  function speak(text, done) {
    const utterance = new SpeechSynthesisUtterance(text);
    utterance.lang = 'pt-BR';
    const voice = brazilianVoice();
    if (voice) utterance.voice = voice;
    utterance.rate = 0.9;
    let finished = false;
    // Some engines never report the end of an utterance: the queue must not wait for ever.
    const watchdog = setTimeout(() => {
      window.speechSynthesis.cancel();
      voiceFailed('a voz não respondeu');
      finish();
    }, 3000 + text.length * 150);
    function finish() {
      if (finished) return;
      finished = true;
      clearTimeout(watchdog);
      done();
    }
    utterance.onend = () => {
      voiceWorked();
      finish();
    };
    utterance.onerror = (event) => {
      if (event.error !== 'interrupted' && event.error !== 'canceled') {
        voiceFailed(`voz indisponível (${event.error || 'erro'})`);
      }
      finish();
    };
    window.speechSynthesis.speak(utterance);
  }

  // Calls waiting for the voice, newest first: the call on the screen is the one spoken next, and
  // a burst never keeps the voice minutes behind the calls.
  const VOICE_QUEUE = 3;
  const waiting = [];
  let speaking = false;

  function speakNext() {
    speaking = waiting.length > 0;
    if (!speaking) return;
    // The newest call is chosen when the voice is free, and its voice follows its own chime.
    const wait = waiting[0].chimedAt + VOICE_AFTER_CHIME_MS - performance.now();
    if (wait > 0) {
      setTimeout(speakNext, wait);
      return;
    }
    speak(spokenText(waiting.shift().call), speakNext);
  }

  /** Every call chimes at once, whatever the voice is doing; the voice follows when it can. */
  function announce(call) {
    chime();
    if (!voiceOn) return;
    waiting.unshift({ call, chimedAt: performance.now() });
    waiting.length = Math.min(waiting.length, VOICE_QUEUE);
    if (!speaking) speakNext();
  }

  // ---- what the panel shows ----

  function clock(time) {
    return time.toLocaleTimeString('pt-BR', { hour: '2-digit', minute: '2-digit' });
  }

  // Built with textContent only: any client of the server can send anything, markup included.
  function historyItem(call) {
    const item = document.createElement('li');
    item.dataset.key = keyOf(call);
    const ticket = document.createElement('span');
    ticket.className = 'ticket';
    ticket.textContent = call.ticket;
    ticket.title = call.ticket;
    const desk = document.createElement('span');
    desk.className = 'desk';
    desk.textContent = `Guichê ${call.desk}`;
    const time = document.createElement('time');
    if (call.time) {
      time.dateTime = call.time.toISOString();
      time.textContent = clock(call.time);
    }
    item.append(ticket, desk, time);
    if (call.repeat) item.classList.add('repeat');
    item.call = call;
    return item;
  }

  const keyOf = (call) => `${call.ticket}\n${call.desk}`;

  // The whole ticket on one line: a long one is made smaller, down to a floor, then cut.
  function fit(element) {
    element.style.fontSize = '';
    if (element.scrollWidth <= element.clientWidth) return;
    const size = parseFloat(getComputedStyle(element).fontSize);
    const scale = Math.max(SMALLEST_FIT, (element.clientWidth / element.scrollWidth) * 0.97);
    element.style.fontSize = `${size * scale}px`;
  }

  // Once a frame at most: a burst of calls costs one layout, not one each.
  let fitPending = false;
  function fitAll() {
    if (fitPending) return;
    fitPending = true;
    requestAnimationFrame(() => {
      fitPending = false;
      fit(currentTicket);
      fit(currentDesk);
    });
  }

  /** Shows a call as the current one. A replayed call neither chimes nor flashes. */
  function show(call, replayed) {
    // A ticket called again moves to the top; it is never listed twice.
    for (const item of [...history.children]) {
      if (item.dataset.key === keyOf(call)) item.remove();
    }
    if (current && keyOf(current) !== keyOf(call)) {
      history.prepend(historyItem(current));
      while (history.children.length > HISTORY_SIZE) history.lastElementChild.remove();
    }
    current = call;
    currentTicket.textContent = call.ticket;
    currentTicket.title = call.ticket;
    currentDesk.textContent = call.desk;
    currentDesk.title = call.desk;
    currentRepeat.hidden = !call.repeat;
    fitAll();
    if (replayed) return;
    // Restart the highlight even when the same ticket is called twice in a row.
    currentBox.classList.remove('new');
    void currentBox.offsetWidth;
    currentBox.classList.add('new');
    announce(call);
  }

  /** When a replayed call was first seen here, if it was: a replay does not make it new. */
  function knownTime(call) {
    if (current && keyOf(current) === keyOf(call)) return current.time;
    const item = [...history.children].find((i) => i.dataset.key === keyOf(call));
    return item ? item.call.time : null;
  }

  // A call that says when the desk made it is a replay when that was a while ago, whenever it
  // comes; the margin covers clocks that differ a little between the desk and the wall.
  const LIVE_MARGIN_MS = 15000;

  function receive(text, msSinceOpen) {
    const call = Nimbra.decodeCall(text);
    if (!call) return;
    const now = Date.now();
    const made = call.sentAt !== null && Math.abs(now - call.sentAt) < 24 * 3600 * 1000 ? new Date(call.sentAt) : null;
    const replayed = made ? now - made.getTime() > LIVE_MARGIN_MS : msSinceOpen < REPLAY_WINDOW_MS;
    if (replayed) {
      show({ ...call, time: made ?? knownTime(call) }, true);
    } else {
      show({ ...call, time: made && made.getTime() <= now ? made : new Date() }, false);
    }
  }

  // The wall's clock: hours and minutes, the same as the calls' times.
  function tick() {
    clockView.textContent = clock(new Date());
    clockView.dateTime = new Date().toISOString();
    setTimeout(tick, 1000 - (Date.now() % 1000) + 5);
  }
  tick();

  function setConnected(connected) {
    document.body.classList.toggle('disconnected', !connected);
    status.textContent = connected ? 'conectado' : 'sem conexão';
    fitAll();  // the "sem conexão" bar takes room from the boxes, and gives it back
  }

  soundButton.addEventListener('click', enableSound);
  document.addEventListener('keydown', enableSound);
  document.addEventListener('pointerdown', enableSound);
  window.addEventListener('resize', fitAll);

  // Try the sound straight away; where the browser says it would refuse, wait for a gesture.
  if (!navigator.getAutoplayPolicy || navigator.getAutoplayPolicy('audiocontext') === 'allowed') {
    enableSound();
  }
  updateSoundButton();

  const connection = new Nimbra.Connection(Nimbra.serverAddress(window.location), {
    onStatus: setConnected,
    onText: receive,
  });
  connection.start();
})();
