// The carousel's pace. The slide library's own autoplay waits its delay only after a transition
// has ended, so a 1500 ms fade would stretch every step to 4500 ms; the page advances the slides on
// its own clock instead, one step every INTERVAL from the start.
export const INTERVAL = 3000;
export const FADE = 1500;

// Slide library options for the carousel; under reduced motion the first slide stands still and
// changes, if any, are not animated.
export function carouselOptions(reducedMotion) {
  return {
    effect: 'fade',
    fadeEffect: { crossFade: true },
    speed: reducedMotion ? 0 : FADE,
    loop: true,
    allowTouchMove: false,
  };
}

// Calls `advance` every INTERVAL until the returned stop is called; nothing under reduced motion.
export function startAdvancing(advance, reducedMotion, timers = globalThis) {
  if (reducedMotion) return () => {};
  const timer = timers.setInterval(advance, INTERVAL);
  return () => timers.clearInterval(timer);
}
