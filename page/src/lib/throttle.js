// At most one call per `ms`: the first call after a quiet spell runs at once, calls inside the
// window are held back and only the newest of them runs when the window ends. stop() drops what
// is held back and every later call.
export function throttle(fn, ms, timers = globalThis) {
  let timer = null;
  let pending = null;
  let stopped = false;
  const open = () => {
    timer = timers.setTimeout(() => {
      timer = null;
      if (pending && !stopped) {
        const args = pending;
        pending = null;
        fn(...args);
        open();
      }
    }, ms);
  };
  const call = (...args) => {
    if (stopped) return;
    if (timer === null) {
      fn(...args);
      open();
    } else {
      pending = args;
    }
  };
  call.stop = () => {
    stopped = true;
    pending = null;
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  };
  return call;
}
