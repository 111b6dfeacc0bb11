import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The first view needs the first slide's picture and the two fonts. Without a hint the engine
// asks for them only once the script has run and the styles name them, and the slide painted
// about 0.2 s after the page mounted; asked for with the document, they are there when it mounts.
export function firstViewPreloads(profile) {
  const first = profile.appResource?.swiper?.[0];
  const fonts = ['/font/Nunito Sans-Bold600.ttf', '/font/Nunito Sans-Bold700.ttf'];
  const tags = fonts.map((href) => ({
    tag: 'link',
    attrs: { rel: 'preload', href: encodeURI(href), as: 'font', type: 'font/ttf', crossorigin: '' },
    injectTo: 'head',
  }));
  if (first?.image)
    tags.unshift({
      tag: 'link',
      attrs: { rel: 'preload', href: encodeURI(`/swiper/${first.image}`), as: 'image' },
      injectTo: 'head',
    });
  return tags;
}

function preloadFirstView() {
  return {
    name: 'preload-first-view',
    transformIndexHtml() {
      const profile = JSON.parse(readFileSync(new URL('../profile/product.json', import.meta.url), 'utf8'));
      return firstViewPreloads(profile);
    },
  };
}

export default defineConfig({
  plugins: [vue(), preloadFirstView()],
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
