import { describe, expect, it } from 'vitest';
import { asProgress, downloadPercent, fillWidth, formatSize, progressCaption } from '../src/progress';

describe('formatSize', () => {
  it.each([
    [0, '0 KB'],
    [511, '0 KB'],
    [512, '1 KB'],
    [1023, '1 KB'],
    [1024, '1 KB'],
    [1535, '1 KB'],
    [1536, '2 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [1_572_864, '1.5 MB'],
    [1_153_433, '1.1 MB'], // 1.1000003 MiB
    [1_101_005, '1.1 MB'], // 1.0500002 MiB rounds up
    [1_101_004, '1.0 MB'], // 1.0499992 MiB rounds down
    [1_073_741_823, '1024.0 MB'],
    [1_073_741_824, '1.0 GB'],
    [1_610_612_736, '1.5 GB'],
    [5 * 2 ** 40, '5120.0 GB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('downloadPercent and fillWidth', () => {
  it.each([
    ['no progress yet', null, null, 5],
    ['total unknown', { downloaded: 4096, total: null }, null, 5],
    ['total zero', { downloaded: 4096, total: 0 }, null, 5],
    ['first event, nothing yet', { downloaded: 0, total: 1000 }, 0, 0],
    ['just under a half', { downloaded: 4, total: 1000 }, 0, 0],
    ['exactly a half rounds up', { downloaded: 5, total: 1000 }, 1, 1],
    ['12.5 rounds up', { downloaded: 1, total: 8 }, 13, 13],
    ['37.49', { downloaded: 3749, total: 10_000 }, 37, 37],
    ['99.5 rounds up to 100', { downloaded: 995, total: 1000 }, 100, 100],
    ['complete', { downloaded: 1000, total: 1000 }, 100, 100],
    ['more than announced stops at 100', { downloaded: 3000, total: 1000 }, 100, 100],
    // Sizes where floating point lands a hair off the true half.
    ['exact half of a huge size', { downloaded: 807_514_274_272_514, total: 7_021_863_254_543_600 }, 12, 12],
    ['just below a half of a huge size', { downloaded: 583_209_792_603_259, total: 6_861_291_677_685_401 }, 8, 8],
  ])('%s', (_name, progress, percent, width) => {
    expect(downloadPercent(progress)).toBe(percent);
    expect(fillWidth(progress)).toBe(width);
  });
});

describe('progressCaption', () => {
  it.each([
    [null, 'Starting download…'],
    [{ downloaded: 0, total: 2_097_152 }, '0 KB of 2.0 MB'],
    [{ downloaded: 1_572_864, total: 1_610_612_736 }, '1.5 MB of 1.5 GB'],
    [{ downloaded: 1_048_576, total: null }, '1.0 MB'],
    [{ downloaded: 1_048_576, total: 0 }, '1.0 MB'],
    [{ downloaded: 3_145_728, total: 1_048_576 }, '3.0 MB of 1.0 MB'],
  ])('%j reads %s', (progress, caption) => {
    expect(progressCaption(progress)).toBe(caption);
  });
});

describe('asProgress', () => {
  it.each([
    [{ downloaded: 10, total: 20 }, { downloaded: 10, total: 20 }],
    [{ downloaded: 10, total: null }, { downloaded: 10, total: null }],
    [{ downloaded: 10 }, { downloaded: 10, total: null }],
    [null, null],
    ['10', null],
    [{ downloaded: '10', total: 20 }, null],
    [{ downloaded: -1, total: 20 }, null],
    [{ downloaded: 10, total: 'many' }, null],
    [{ downloaded: Number.NaN, total: 20 }, null],
  ])('%j becomes %j', (payload, progress) => {
    expect(asProgress(payload)).toEqual(progress);
  });
});
