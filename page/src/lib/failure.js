// What a failure means to the person installing: the back end's text, which names the fault for
// a bug report, to a sentence in the user's language that says what happened and what to do.
// The back end's words stay beside the sentence; a text no rule knows gets no sentence.

export const UNREACHABLE =
  'The installer could not reach the download server. Check your internet connection, then choose Retry.';
export const NOT_DOWNLOADED = 'Some files could not be downloaded. Check your internet connection, then choose Retry.';
export const BAD_FEED = 'The download server sent information the installer cannot use. Please try again later.';
export const NOT_UNPACKED = 'A downloaded file could not be unpacked. Choose Retry to download it again.';
export const NO_SPACE = 'There is not enough free space on the disk. Free up some space, then choose Retry.';
export const NOT_WRITTEN =
  'The installer could not write its files on this computer. Check that the disk is not full or locked, then choose Retry.';
export const NOT_ALLOWED =
  "The installer was not allowed to replace the application. Choose Retry and enter an administrator's name and password when asked.";
export const NEWER_INSTALLED = 'A newer version of %{app} is already installed, so nothing was changed.';

// First match wins: the order puts the specific texts before the families they belong to.
const RULES = [
  [UNREACHABLE, (m) => m === 'get yml info failure'],
  [NOT_DOWNLOADED, (m) => m === 'Download failed' || m === 'download error' || m === 'Failed to run installer'],
  [NEWER_INSTALLED, (m) => /^version .* is older than the installed .*: refused as a downgrade$/s.test(m)],
  [
    BAD_FEED,
    (m) =>
      m === 'not found' ||
      /^the feed's version .* is not a version the installer can order: refused$/s.test(m) ||
      /^the feed at .* is not signed by the product's key$/s.test(m) ||
      m.startsWith('the feed is larger than '),
  ],
  // The operating system's "no space" and "quota exceeded", on Linux and macOS alike.
  [NO_SPACE, (m) => /\(os error (28|122|69)\)$/.test(m)],
  [
    NOT_UNPACKED,
    (m) =>
      m.startsWith('exec 7z error') ||
      m === 'Unknown file format.' ||
      m === 'failed to fill whole buffer' ||
      m.startsWith('the application archive has no folder '),
  ],
  // The administrator's dialog refused or failed: pkexec's words on Linux, osascript's on macOS,
  // and the moves that needed it.
  [
    NOT_ALLOWED,
    (m) =>
      m.startsWith('Error executing command as another user') ||
      m.startsWith('Failed to execute command: ') ||
      /User canceled\. \(-128\)$/.test(m) ||
      /^could not (move|remove|put back) /.test(m),
  ],
  [
    NOT_WRITTEN,
    (m) =>
      /\(os error \d+\)$/.test(m) ||
      m === 'Could not find app data directory' ||
      m === 'Could not find the Applications folder' ||
      m.startsWith('the download folder ') ||
      m.startsWith('the install directory '),
  ],
];

// The interface text key of the sentence for the back end's `message`, or null when there is none.
export function failureSentence(message) {
  if (typeof message !== 'string' || message === '') return null;
  const rule = RULES.find(([, matches]) => matches(message));
  return rule ? rule[0] : null;
}
