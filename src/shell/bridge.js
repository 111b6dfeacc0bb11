// The page's side of the installer window: commands to the installer, its events, and the few
// operations a page performs on its own window. Pages import this module and nothing else of the
// shell.
//
//   import { invoke, listen, setSize, onCloseRequested } from './bridge.js';
//   const unlisten = await listen('install_state_changed', (event) => show(event.payload));
//   await invoke('install', { name, appId, feedUrl, business, product, brand });

// One hub per document, shared by every copy of this module a bundler might make. The shell
// delivers events and close requests to it by calling deliver() and closeRequested().
const hub = (window.__oiBridge ??= (() => {
  const listeners = new Map();
  const closeHandlers = new Set();
  const call = (handler, value) => {
    try {
      handler(value);
    } catch (error) {
      console.error(error);
    }
  };
  return Object.freeze({
    listeners,
    closeHandlers,
    deliver(batch) {
      for (const [event, payload] of batch) {
        for (const handler of [...(listeners.get(event) ?? [])]) call(handler, { event, payload });
      }
    },
    closeRequested() {
      for (const handler of [...closeHandlers]) call(handler, { window: 'main' });
    },
  });
})());

function post(message) {
  const channel = window.webkit?.messageHandlers?.oi;
  if (!channel) return Promise.reject('the installer window is not available to this page');
  // The shell rejects with its text; pages get that text itself, as for every rejection.
  return channel.postMessage(message).catch((error) => {
    throw error instanceof Error ? error.message : String(error);
  });
}

// Calls a command of the installer. Resolves with its result, rejects with its rejection text.
export function invoke(command, args = {}) {
  return post({ kind: 'invoke', command, args });
}

// Calls `handler` with {event, payload} for every `event` the installer emits from now on.
// Resolves with a function that stops listening.
export function listen(event, handler) {
  if (!hub.listeners.has(event)) hub.listeners.set(event, new Set());
  const handlers = hub.listeners.get(event);
  const own = (value) => handler(value);
  handlers.add(own);
  return Promise.resolve(() => handlers.delete(own));
}

// Sets the inner size of the page's window in logical pixels.
export function setSize(width, height) {
  return post({ kind: 'setSize', width, height });
}

// Closing the window (its close button, Ctrl+W, the window manager) never closes it: the request
// comes here and the page decides, for example by calling quit_app. Resolves with a function that
// stops listening.
export function onCloseRequested(handler) {
  const own = (value) => handler(value);
  hub.closeHandlers.add(own);
  return Promise.resolve(() => hub.closeHandlers.delete(own));
}
