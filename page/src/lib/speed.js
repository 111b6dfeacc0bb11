// The download speed as the page shows it: the average since the attempt started, in KB/s up to
// 1000 and in MB/s above, with two decimals.
export function speedText(bytes, elapsedMs) {
  const seconds = elapsedMs / 1000;
  let rate = seconds > 0 ? bytes / 1024 / seconds : 0;
  let unit = 'KB/s';
  if (rate > 1000) {
    rate /= 1024;
    unit = 'MB/s';
  }
  return `${rate.toFixed(2)} ${unit}`;
}
