// The operator's page: reads /operador/estado every two seconds and shows it. Read-only: nothing
// here changes the server. Every text from the server is shown as text, never as markup.
(function () {
  'use strict';

  const REFRESH_MS = 2000;
  const STATE_URL = 'operador/estado';  // beside the page, wherever it is served

  const $ = (id) => document.getElementById(id);

  // A clinic's operator opens the page once as /operador?chave=<key>: the key is stored by this
  // browser for this server (the page's own origin) and taken out of the address at once, so that
  // no bookmark, history entry or Referer keeps it. Every reading carries it in a header, never in
  // a URL. "?chave=" with nothing forgets it.
  const KEY_STORAGE = `nimbra-painel.operador@${window.location.origin}`;

  function storage(write, value) {
    try {
      if (!write) return localStorage.getItem(KEY_STORAGE) || '';
      if (value) localStorage.setItem(KEY_STORAGE, value);
      else localStorage.removeItem(KEY_STORAGE);
    } catch {
      // Storage refused (a private window): the key from the address serves this visit only.
    }
    return value || '';
  }

  function takeKey() {
    const page = new URL(window.location.href);
    let key = storage(false);
    let replaced = false;
    if (page.searchParams.has('chave')) {
      const given = page.searchParams.get('chave').trim();
      replaced = key !== '' && given !== '' && given !== key;
      key = storage(true, given);
      page.searchParams.delete('chave');
      history.replaceState(history.state, '', page.pathname + page.search + page.hash);
    }
    return { key, replaced };
  }

  const { key, replaced } = takeKey();
  $('key-note').hidden = !replaced;
  const kinds = { painel: 'painel', estacao: 'estação' };

  function clock(ms) {
    return new Date(ms).toLocaleTimeString('pt-BR', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  }

  function dateAndTime(ms) {
    return new Date(ms).toLocaleString('pt-BR', {
      day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
    });
  }

  /** "3 min", "2 h 05 min": how long a client has been connected, by the server's clock. */
  function duration(ms) {
    const seconds = Math.max(0, Math.floor(ms / 1000));
    if (seconds < 60) return `${seconds} s`;
    const minutes = Math.floor(seconds / 60);
    if (minutes < 60) return `${minutes} min`;
    const hours = Math.floor(minutes / 60);
    if (hours < 48) return `${hours} h ${String(minutes % 60).padStart(2, '0')} min`;
    return `${Math.floor(hours / 24)} dias`;
  }

  function bytes(n) {
    if (n < 1024) return `${n} B`;
    if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
    return `${(n / 1024 / 1024).toFixed(1)} MiB`;
  }

  function cell(text, className) {
    const td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    return td;
  }

  function showClients(state) {
    const clients = state.clientes.filter((c) => c.tipo !== 'http');
    $('clients').replaceChildren(...clients.map((client) => {
      const row = document.createElement('tr');
      const since = cell(`${dateAndTime(client.desde)} (${duration(state.agora - client.desde)})`);
      const kind = document.createElement('td');
      const badge = document.createElement('span');
      badge.className = `kind ${client.tipo}`;
      badge.textContent = kinds[client.tipo] || client.tipo;
      kind.append(badge);
      // The room as the clients name it: names differ in case ("Triagem" is not "triagem").
      const room = cell(client.sala ? `/${client.sala}` : '—', 'room');
      row.append(cell(client.endereco, 'address'), since, cell(bytes(client.fila), 'number'), kind, room);
      return row;
    }));
    const notes = [];
    if (clients.length === 0) notes.push('Nenhum painel ou estação conectado.');
    const http = state.clientes.length - clients.length;
    if (http > 0) notes.push(`${http} ${http === 1 ? 'pedido HTTP em curso' : 'pedidos HTTP em curso'} (páginas, esta inclusive).`);
    const unlisted = state.conexoes - state.clientes.length;
    if (unlisted > 0) notes.push(`Mais ${unlisted} conexões não listadas.`);
    $('clients-note').textContent = notes.join(' ');
  }

  // One log line per line: the server sends each as standard output writes it (line breaks and
  // control characters escaped), with the time it added the line.
  function showLog(lines) {
    const log = $('log');
    // Follows the newest line unless the operator has scrolled up to read.
    const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    log.textContent = lines.map((line) => `${clock(line.hora)}  ${line.linha}`).join('\n');
    if (atEnd) log.scrollTop = log.scrollHeight;
  }

  function show(state) {
    const active = state.estado === 'ativo';
    document.body.className = active ? 'active' : 'stopping';
    $('state').textContent = active ? 'servidor ativo' : 'servidor parando';
    $('server').textContent = `${active ? 'ativo' : 'parando'} na porta ${state.porta}${state.tls ? ' (TLS, wss://)' : ''} — versão ${state.versao}`;
    const panels = state.clientes.filter((c) => c.tipo === 'painel').length;
    const stations = state.clientes.filter((c) => c.tipo === 'estacao').length;
    $('counts').textContent = `${panels} ${panels === 1 ? 'painel' : 'painéis'}, ${stations} ${stations === 1 ? 'estação' : 'estações'}`;
    // A clinic's view: its rooms only, and nothing of the server's backplane.
    $('rooms-row').hidden = !state.salas;
    if (state.salas) $('rooms').textContent = state.salas.map((room) => `/${room}`).join(', ');
    $('backplane-row').hidden = Boolean(state.salas);
    $('backplane').textContent = state.backplane === null
      ? 'não usado (servidor único)'
      : `${state.backplane.conectado ? 'conectado' : 'desconectado'} — canal ${state.backplane.canal}`;
    $('updated').textContent = clock(state.agora);
    $('stale').hidden = true;
    showClients(state);
    showLog(state.log);
  }

  let lastRead = 0;

  function unreachable(refused) {
    document.body.className = 'unreachable';
    $('state').textContent = refused
      ? (key ? 'chave recusada: confira a chave do operador' : 'acesso recusado: abra esta página com ?chave=<chave do operador>')
      : 'sem resposta';
    $('stale-time').textContent = lastRead ? clock(lastRead) : 'nenhuma';
    $('stale').hidden = false;
  }

  async function refresh() {
    try {
      const answer = await fetch(STATE_URL, {
        cache: 'no-store',
        headers: key ? { Authorization: `Bearer ${key}` } : {},
      });
      if (answer.status === 403) {
        unreachable(true);
        return;
      }
      if (!answer.ok) throw new Error(`HTTP ${answer.status}`);
      const state = await answer.json();
      lastRead = Date.now();
      show(state);
    } catch {
      unreachable(false);
    } finally {
      setTimeout(refresh, REFRESH_MS);
    }
  }

  refresh();
})();
