// Families read by the npm parse-prometheus-text-format parser from the
// sample exposition our registry writes (platform/metrics/tests/data/
// metrics_sample.prom, committed). The test compares them with the registry's
// own account, so escaping, histogram layout and family grouping are judged by
// an outside reader of the text format.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import parse from 'parse-prometheus-text-format';

const here = dirname(fileURLToPath(import.meta.url));
const data = join(here, '../../platform/metrics/tests/data');

const text = readFileSync(join(data, 'metrics_sample.prom'), 'utf8');

// Objects are turned into arrays of pairs: label order is kept as written,
// and bucket bounds are sorted numerically (a JS object would move
// integer-like keys such as "1" ahead of the others).
const bound = (le) => (le === '+Inf' ? Infinity : Number(le));
const pairs = (labels) => Object.entries(labels ?? {});

// This parser folds all series of a histogram family into one and drops their
// labels, so histogram samples are read in a second pass in which the
// histograms are declared untyped: each name_bucket, name_sum and name_count
// sample then keeps its labels, and the series are put together here, keyed
// by their labels without "le", in the order they first appear.
const untyped = parse(text.replace(/^(# TYPE \S+) histogram$/gm, '$1 untyped'));
function histogramSeries(name) {
  const series = new Map();
  const at = (labels) => {
    const key = JSON.stringify(labels);
    if (!series.has(key)) series.set(key, { labels, buckets: [], count: undefined, sum: undefined });
    return series.get(key);
  };
  for (const f of untyped) {
    for (const m of f.metrics) {
      if (f.name === `${name}_bucket`) {
        const { le, ...rest } = m.labels;
        at(pairs(rest)).buckets.push([le, m.value]);
      } else if (f.name === `${name}_sum`) {
        at(pairs(m.labels)).sum = m.value;
      } else if (f.name === `${name}_count`) {
        at(pairs(m.labels)).count = m.value;
      }
    }
  }
  return [...series.values()].map((s) => ({
    labels: s.labels,
    buckets: s.buckets.sort((a, b) => bound(a[0]) - bound(b[0])),
    count: s.count,
    sum: s.sum,
  }));
}

const families = parse(text).map((f) => ({
  name: f.name,
  help: f.help,
  type: f.type,
  metrics: f.type === 'HISTOGRAM'
    ? histogramSeries(f.name)
    : f.metrics.map((m) => ({ labels: pairs(m.labels), value: m.value })),
}));

const doc = {
  generated_by: 'tools/oracles/metrics.mjs; do not edit',
  oracle: 'npm parse-prometheus-text-format 1.1.1',
  families,
};
writeFileSync(join(data, 'metrics.json'), JSON.stringify(doc, null, 1) + '\n');
