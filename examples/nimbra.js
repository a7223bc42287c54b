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
      if (/^https?:$/.test(page.protocol) && SERVED_BY_THE_SERVER.test(page.pathname)) {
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

  /** The text a station sends for one call. */
  function encodeCall(ticket, desk) {
    return JSON.stringify({ tipo: 'chamada', senha: ticket, guiche: desk });
  }

  function field(value) {
    if (typeof value === 'string') return value.trim();
    if (typeof value === 'number' && Number.isFinite(value)) return String(value);
    return '';
  }

  /**
   * The call carried by a message, or null. The server relays whatever any client sends, so
   * anything that is not a call of ours is expected traffic and is dropped without a word.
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
    return { ticket, desk };
  }

  /**
   * A WebSocket that reconnects by itself with exponential back-off and jitter.
   * Handlers: onStatus(connected: boolean), onText(text, msSinceOpen): the second argument tells
   * how long after the connection opened the message came, so that a page can tell what the
   * server sends a client that has just joined from what happens live.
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
      socket.onclose = () => {
        this.socket = null;
        this.handlers.onStatus(false);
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

  global.Nimbra = { serverAddress, isValidKey, protocolsFor, encodeCall, decodeCall, Connection };
})(window);
