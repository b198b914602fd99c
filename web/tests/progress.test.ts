import { describe, expect, it } from 'vitest';
import cases from '../../tests/data/progress_format_cases.json';
import { asProgress, downloadPercent, fillWidth, formatSize, progressCaption } from '../src/progress';

// The command line's tests read the same table: both sides must write the same text.
const shared = cases as {
  sizes: { bytes: number; text: string }[];
  percentages: { name: string; downloaded: number; total: number | null; percent: number | null }[];
};

describe('formatSize', () => {
  it.each(shared.sizes.map(({ bytes, text }) => [bytes, text] as const))('%d bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('downloadPercent and fillWidth', () => {
  it('no progress yet: no percentage, the bar at 5%', () => {
    expect(downloadPercent(null)).toBeNull();
    expect(fillWidth(null)).toBe(5);
  });

  it.each(shared.percentages.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const progress = { downloaded: c.downloaded, total: c.total };
    expect(downloadPercent(progress)).toBe(c.percent);
    expect(fillWidth(progress)).toBe(c.percent ?? 5);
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
