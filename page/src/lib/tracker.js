// Reports the install's phases to the product's web site through the hidden tracking window:
// each state once in a row, to the override URL from init when there is one, otherwise to the
// profile's page for that state ("Parsing" has none).
const PAGE_OF_STATE = { Installing: 'install', Downloading: 'download', success: 'success', error: 'error' };

export function createTracker({ trace, invoke, now = () => Date.now(), console: out = console }) {
  let last = 'none';
  let override;
  return {
    setOverride(url) {
      override = url;
    },
    post(state) {
      if (state === last) return;
      last = state;
      const base = override || trace?.[PAGE_OF_STATE[state]];
      if (!base) return;
      // Appended as it stands: the tracking pages read the query as the site has always sent it.
      const url = `${base}?state=${state}&nocache=${now()}`;
      try {
        invoke('post_state_to_tracer', { url });
      } catch (error) {
        out.error('can not postStateToTracker', error);
      }
    },
  };
}
