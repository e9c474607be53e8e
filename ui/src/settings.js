import { callCommand } from './core.js';
import { subscribe } from './event.js';

document.getElementById('root').dataset.page = 'settings';
subscribe('tv-setup', () => callCommand('get_status')).catch(() => {});
