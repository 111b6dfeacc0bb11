import { existsSync, readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { firstViewPreloads } from '../vite.config.js';

const profile = JSON.parse(readFileSync(new URL('../../profile/product.json', import.meta.url), 'utf8'));

describe('first view preloads', () => {
  it('name the first slide and the fonts, as files the page has', () => {
    const tags = firstViewPreloads(profile);
    expect(tags.map((tag) => tag.attrs.as)).toEqual(['image', 'font', 'font']);
    expect(tags[0].attrs.href).toBe(`/swiper/${profile.appResource.swiper[0].image}`);
    for (const tag of tags) {
      expect(existsSync(new URL(`../public${decodeURI(tag.attrs.href)}`, import.meta.url))).toBe(true);
      // A font preload without CORS mode is fetched twice: the face asks for it in CORS mode.
      if (tag.attrs.as === 'font') expect(tag.attrs).toHaveProperty('crossorigin');
    }
  });

  it('leave out the picture of a profile without slides', () => {
    expect(firstViewPreloads({ appResource: {} }).map((tag) => tag.attrs.as)).toEqual(['font', 'font']);
  });
});
