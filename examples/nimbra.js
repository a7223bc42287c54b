// Shared by the station and the panel: where the call server is, what a call looks like on the
// wire, and a connection that comes back by itself.
//
// A classic script, not a module: browsers refuse module scripts from file://, and these pages
// must work when opened straight from disk.
(function (global) {
  'use strict';

  const DEFAULT_PORT = 5414;

  // Back-off between reconnection attempts. Every panel in a building loses the server at the
  // same moment, so the jitter spreads their returns instead of having them all knock at once.
  const FIRST_DELAY_MS = 500;
  const MAX_DELAY_MS = 15000;  // a wall panel should be back within seconds of the server

  // The paths the call server itself serves the pages at ("Paginas" in PAINEL.INI).
  const SERVED_BY_THE_SERVER = /\/(painel|estacao)$/;

  /**
   * The server to use: the page's "servidor" query parameter when given; the address the page came
   * from when the call server served it (/painel, /estacao); otherwise the host the page came from
   * (localhost when opened from disk) on the server's default port. A "sala" parameter names the
   * room: it becomes the path of the address.
   */
  function serverAddress(location) {
    const page = new URL(location.href);
    const room = page.searchParams.get('sala');
    let address = page.searchParams.get('servidor');
    if (!address) {
      // An https page may only open wss: the browser blocks plain ws as mixed content.
      const scheme = page.protocol === 'https:' ? 'wss' : 'ws';
      if (servedByTheServer(page)) {
        address = `${scheme}://${page.host}/`;  // the same host and port: the server's own
      } else {
        const host = page.hostname || 'localhost';  // file:// has no host
        address = `${scheme}://${host}:${DEFAULT_PORT}/`;
      }
    }
    return room ? withRoom(address, room) : address;
  }

  /** `address` with its path naming `room`; an address that is not a URL is left to fail later. */
  function withRoom(address, room) {
    try {
      const url = new URL(address);
      url.pathname = '/' + encodeURIComponent(room);
      return url.href;
    } catch {
      return address;
    }
  }

  // What a WebSocket subprotocol may hold (an HTTP token): a key with anything else could never
  // reach the server.
  const TOKEN = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;

  /** True when `key` can be offered to the server as a station key. */
  function isValidKey(key) {
    return TOKEN.test(key);
  }

  /** The subprotocols a client offers: the station's key after ours, or none without a key. */
  function protocolsFor(key) {
    return key ? ['nimbra-painel', 'chave.' + key] : undefined;
  }

  // ---- the station's key ----
  // A key belongs to the server it was given for: it is stored under that server's origin
  // (scheme, host and port of its WebSocket address), so a link that points the page at another
  // server ("?servidor=") never carries it there.
  const KEY_STORAGE = 'nimbra-painel.chave@';
  const OLD_KEY_STORAGE = 'nimbra-painel.chave';  // one key for any server, as earlier pages kept it

  /** "ws://host:port" of a WebSocket address; "" when it is not one. */
  function originOf(address) {
    try {
      const url = new URL(address);
      return /^wss?:$/.test(url.protocol) ? `${url.protocol}//${url.host}` : '';
    } catch {
      return '';
    }
  }

  function readStorage(name) {
    try {
      return localStorage.getItem(name) || '';
    } catch {
      return '';  // storage refused (a private window, a locked-down browser): typed each time
    }
  }

  function writeStorage(name, value) {
    try {
      if (value) localStorage.setItem(name, value);
      else localStorage.removeItem(name);
    } catch {
      // Kept for this visit only.
    }
  }

  /** The key stored for the server at `address`, or "". */
  function storedKey(address) {
    const origin = originOf(address);
    return origin ? readStorage(KEY_STORAGE + origin) : '';
  }

  /** Stores `key` for the server at `address` ("" forgets it). */
  function storeKey(address, key) {
    const origin = originOf(address);
    if (origin) writeStorage(KEY_STORAGE + origin, key);
  }

  /**
   * The key a page offers to the server at `address`, taken once from the page's address and kept
   * out of the address bar, a bookmark and the history: "?chave=" is stored for that server and
   * removed from the address at once. Returns { key, replaced }: `replaced` is true when the
   * address brought a key other than the one already stored, which the page must say.
   * Shared by every page that takes a key.
   */
  function takeKey(location, address) {
    const page = new URL(location.href);
    // A key stored by earlier pages, for whatever server: kept only by a page the server itself
    // served, for that server; never sent anywhere else.
    const old = readStorage(OLD_KEY_STORAGE);
    if (old) {
      writeStorage(OLD_KEY_STORAGE, '');
      if (servedByTheServer(page) && !storedKey(address)) storeKey(address, old);
    }
    let replaced = false;
    if (page.searchParams.has('chave')) {
      const given = page.searchParams.get('chave').trim();
      const before = storedKey(address);
      replaced = before !== '' && given !== before;
      storeKey(address, given);
      page.searchParams.delete('chave');
      history.replaceState(history.state, '', page.pathname + page.search + page.hash);
    }
    return { key: storedKey(address), replaced };
  }

  function servedByTheServer(page) {
    return /^https?:$/.test(page.protocol) && SERVED_BY_THE_SERVER.test(page.pathname);
  }

  // ---- calls on the wire ----

  /** An identifier for one call, unique enough among a room's calls: the echo is matched by it. */
  function newCallId() {
    const bytes = new Uint8Array(8);
    crypto.getRandomValues(bytes);
    return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  }

  /**
   * The text a station sends for one call. `id` tells its echo from every other call; `repeat`
   * marks a call made again for someone who did not hear it; `time` (ms since 1970) is when the
   * desk made it.
   */
  function encodeCall(ticket, desk, { id, repeat = false, time } = {}) {
    const call = { tipo: 'chamada', senha: ticket, guiche: desk };
    if (id) call.id = id;
    if (repeat) call.repeticao = true;
    if (Number.isFinite(time)) call.hora = time;
    return JSON.stringify(call);
  }

  function field(value) {
    if (typeof value === 'string') return value.trim();
    if (typeof value === 'number' && Number.isFinite(value)) return String(value);
    return '';
  }

  /**
   * The call carried by a message, or null. The server relays whatever any client sends, so
   * anything that is not a call of ours is expected traffic and is dropped without a word.
   * { ticket, desk, id ("" when none), repeat, sentAt (ms since 1970, or null) }.
   */
  function decodeCall(text) {
    if (typeof text !== 'string') return null;
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      return null;
    }
    if (value === null || typeof value !== 'object' || value.tipo !== 'chamada') return null;
    const ticket = field(value.senha);
    const desk = field(value.guiche);
    if (!ticket || !desk) return null;
    const id = typeof value.id === 'string' ? value.id : '';
    const time = Number.isFinite(value.hora) ? value.hora : null;
    return { ticket, desk, id, repeat: value.repeticao === true, sentAt: time };
  }

  /**
   * A WebSocket that reconnects by itself with exponential back-off and jitter.
   * Handlers: onStatus(connected: boolean, problem?: string), onText(text, msSinceOpen): the
   * second argument tells how long after the connection opened the message came, so that a page
   * can tell what the server sends a client that has just joined from what happens live; and,
   * optionally, onClosed({ opened, code, reason }) before each reconnection: `opened` is false
   * when the connection never opened (the server is down, or it refused the handshake).
   * `protocols`: the subprotocols to offer (protocolsFor), or undefined for none.
   */
  class Connection {
    constructor(url, handlers, protocols) {
      this.url = url;
      this.protocols = protocols;
      this.handlers = handlers;
      this.socket = null;
      this.timer = null;
      this.attempt = 0;
      this.stopped = false;
    }

    start() {
      this.stopped = false;
      this.open();
    }

    /** Closes for good: no reconnection follows. */
    stop() {
      this.stopped = true;
      clearTimeout(this.timer);
      if (this.socket) {
        const socket = this.socket;
        this.socket = null;
        socket.onclose = socket.onmessage = socket.onopen = null;
        socket.close();
      }
      this.handlers.onStatus(false);
    }

    get connected() {
      return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
    }

    /** Sends one text message; false when there is no open connection to send it on. */
    send(text) {
      if (!this.connected) return false;
      this.socket.send(text);
      return true;
    }

    open() {
      let socket;
      try {
        socket = this.protocols ? new WebSocket(this.url, this.protocols) : new WebSocket(this.url);
      } catch (error) {
        // A malformed address will not mend itself by waiting: report it and stay down.
        this.handlers.onStatus(false, `Endereço inválido: ${error.message}`);
        return;
      }
      this.socket = socket;
      let openedAt = 0;
      socket.onopen = () => {
        openedAt = performance.now();
        this.attempt = 0;
        this.handlers.onStatus(true);
      };
      socket.onmessage = (event) => {
        if (typeof event.data === 'string') this.handlers.onText(event.data, performance.now() - openedAt);
      };
      socket.onclose = (event) => {
        this.socket = null;
        this.handlers.onStatus(false);
        this.handlers.onClosed?.({ opened: openedAt !== 0, code: event.code, reason: event.reason });
        if (!this.stopped) this.retryLater();
      };
    }

    retryLater() {
      const ceiling = Math.min(MAX_DELAY_MS, FIRST_DELAY_MS * 2 ** this.attempt);
      this.attempt += 1;
      // "Equal jitter": at least half the ceiling, so a restarted server is not hit at once.
      const delay = ceiling / 2 + Math.random() * (ceiling / 2);
      this.timer = setTimeout(() => this.open(), delay);
    }
  }

  /**
   * True when the server behind a WebSocket `address` answers plain HTTP within `ms`: a
   * WebSocket that never opened then met a server that refused it (its key, its room or the
   * page's origin), not a server that is down. A browser never shows a WebSocket's HTTP status;
   * an answer of any kind (opaque, without CORS) is enough to tell the two apart.
   */
  async function serverAnswers(address, ms = 3000) {
    let url;
    try {
      url = new URL(address);
      url.protocol = url.protocol === 'wss:' ? 'https:' : 'http:';
      url.pathname = '/';
      url.search = '';
    } catch {
      return false;
    }
    const stop = new AbortController();
    const timer = setTimeout(() => stop.abort(), ms);
    try {
      await fetch(url.href, { mode: 'no-cors', cache: 'no-store', credentials: 'omit', signal: stop.signal });
      return true;
    } catch {
      return false;
    } finally {
      clearTimeout(timer);
    }
  }

  global.Nimbra = {
    serverAddress, isValidKey, protocolsFor, storedKey, storeKey, takeKey, newCallId, encodeCall, decodeCall,
    serverAnswers, Connection,
  };
})(window);
