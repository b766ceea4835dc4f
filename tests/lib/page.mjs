// Where the build puts the page it assembles from web/src (cmake/page.cmake):
// <build>/web/index.html, the file built into the binary. The build directory
// is STORMTAP_BUILD, else the one holding STORMTAP_BIN, else build/.
import path from 'node:path';
import { BUILD } from './server.mjs';

export const PAGE_DIR = path.resolve(BUILD, 'web');
export const PAGE_FILE = path.join(PAGE_DIR, 'index.html');
