import { callCommand } from './core.js';

document.getElementById('root').dataset.page = 'history';
callCommand('get_history').catch(() => {});
