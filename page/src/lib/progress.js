// What the bar shows for the progress value of an event: a value that is not a number (null from
// an event without one) is an empty bar, not the previous value.
export function barPercent(progress) {
  if (typeof progress !== 'number' || Number.isNaN(progress)) return 0;
  return Math.min(100, Math.max(0, progress));
}

// Whether an event's progress is a number at all.
export function barKnown(progress) {
  return typeof progress === 'number' && !Number.isNaN(progress);
}

// The bar as assistive technology reads it: whole percent.
export function barValueText(progress) {
  return `${Math.round(barPercent(progress))} %`;
}
