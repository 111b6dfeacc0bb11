import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

export default defineConfig({
  plugins: [vue()],
  base: '/',
  define: {
    // The product web site of this build, for the feed and tracking locations of the profile.
    __SITE_URL__: JSON.stringify(process.env.INSTALLER_SITE_URL || 'https://www.quillet.example'),
  },
  build: {
    outDir: process.env.OI_PAGE_OUT || 'dist',
    emptyOutDir: true,
    // Files stay files: the window serves them from its own table, and the page's content policy
    // allows its own files only.
    assetsInlineLimit: 0,
    modulePreload: false,
    reportCompressedSize: false,
  },
  test: {
    environment: 'node',
  },
});
