// The shell's test page: exposes the bridge to the WebDriver scenarios and records what arrives.
import * as bridge from '../bridge.js';

// The benchmark of the window's start watches for this line: the page's first script has run.
bridge.invoke('log', { message: 'shell test page: first script' });

window.bridge = bridge;
window.received = [];
window.closeRequests = 0;
for (const name of ['install_state_changed', 'install_finished']) {
  bridge.listen(name, (event) => window.received.push([event.event, event.payload]));
}
window.listenForClose = () => bridge.onCloseRequested(() => window.closeRequests++);
document.getElementById('status').textContent = 'ready';
window.pageReady = true;
