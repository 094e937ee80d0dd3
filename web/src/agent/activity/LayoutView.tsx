// An insight layout drawn as the page's own SVG (charts), a figure (kpi) or a table.

import type { InsightLayout } from "./outputTools";

const W = 320;
const H = 160;
const PAD = 28;
const PALETTE = ["#4c78a8", "#f58518", "#54a24b", "#e45756", "#72b7b2", "#eeca3b", "#b279a2", "#ff9da6", "#9d755d", "#bab0ac"];

function Bars({ data }: { data: InsightLayout["data"] }) {
  const max = Math.max(0, ...data.map((d) => d.value));
  const min = Math.min(0, ...data.map((d) => d.value));
  const span = max - min || 1;
  const slot = (W - PAD) / data.length;
  const y = (v: number) => PAD / 2 + ((max - v) / span) * (H - PAD);
  return (
    <>
      {data.map((d, i) => (
        <rect key={i} x={PAD + i * slot + slot * 0.1} width={slot * 0.8} y={Math.min(y(d.value), y(0))} height={Math.abs(y(d.value) - y(0))} fill={PALETTE[0]}>
          <title>{`${d.label}: ${d.value}`}</title>
        </rect>
      ))}
      <line x1={PAD} x2={W} y1={y(0)} y2={y(0)} stroke="currentColor" strokeOpacity={0.4} />
    </>
  );
}

function Line({ data }: { data: InsightLayout["data"] }) {
  const max = Math.max(...data.map((d) => d.value));
  const min = Math.min(...data.map((d) => d.value));
  const span = max - min || 1;
  const x = (i: number) => PAD + (data.length === 1 ? (W - PAD) / 2 : (i / (data.length - 1)) * (W - PAD - 8));
  const y = (v: number) => PAD / 2 + ((max - v) / span) * (H - PAD);
  return (
    <>
      <polyline fill="none" stroke={PALETTE[0]} strokeWidth={2} points={data.map((d, i) => `${x(i)},${y(d.value)}`).join(" ")} />
      {data.map((d, i) => (
        <circle key={i} cx={x(i)} cy={y(d.value)} r={3} fill={PALETTE[0]}>
          <title>{`${d.label}: ${d.value}`}</title>
        </circle>
      ))}
    </>
  );
}

function Pie({ data }: { data: InsightLayout["data"] }) {
  const total = data.reduce((a, d) => a + d.value, 0) || 1;
  const cx = W / 2;
  const cy = H / 2;
  const r = H / 2 - 8;
  let angle = -Math.PI / 2;
  return (
    <>
      {data.map((d, i) => {
        const sweep = (d.value / total) * Math.PI * 2;
        if (sweep <= 0) return null;
        const a0 = angle;
        angle += sweep;
        const large = sweep > Math.PI ? 1 : 0;
        const p = (a: number) => `${cx + r * Math.cos(a)},${cy + r * Math.sin(a)}`;
        const path = sweep >= Math.PI * 2 - 1e-9 ? `M ${cx - r},${cy} a ${r},${r} 0 1,0 ${2 * r},0 a ${r},${r} 0 1,0 ${-2 * r},0` : `M ${cx},${cy} L ${p(a0)} A ${r},${r} 0 ${large} 1 ${p(angle)} Z`;
        return (
          <path key={i} d={path} fill={PALETTE[i % PALETTE.length]}>
            <title>{`${d.label}: ${d.value}`}</title>
          </path>
        );
      })}
    </>
  );
}

export function LayoutView({ layout }: { layout: InsightLayout }) {
  return (
    <figure className="insight-layout" data-kind={layout.kind}>
      {layout.title && <figcaption className="insight-title">{layout.title}</figcaption>}
      {layout.kind === "kpi" ? (
        <div className="insight-kpi">
          <span className="insight-kpi-value">{layout.value}</span>
          <span className="insight-kpi-label">{layout.label}</span>
          {layout.delta && (
            <span className={`insight-kpi-delta ${layout.trend ?? ""}`}>
              {layout.trend === "up" ? "▲ " : layout.trend === "down" ? "▼ " : ""}
              {layout.delta}
            </span>
          )}
        </div>
      ) : layout.kind === "table" ? (
        <table className="insight-table">
          <thead>
            <tr>
              {layout.columns.map((c, i) => (
                <th key={i}>{c}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {layout.rows.map((r, i) => (
              <tr key={i}>
                {layout.columns.map((_, j) => (
                  <td key={j}>{r[j] ?? ""}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <svg className="insight-chart" viewBox={`0 0 ${W} ${H}`} role="img" aria-label={layout.title || `${layout.kind} chart`}>
          {layout.kind === "bar" ? <Bars data={layout.data} /> : layout.kind === "line" ? <Line data={layout.data} /> : <Pie data={layout.data} />}
        </svg>
      )}
      {layout.kind !== "kpi" && layout.kind !== "table" && (
        <ul className="insight-legend">
          {layout.data.map((d, i) => (
            <li key={i}>
              {layout.kind === "pie" && <span className="swatch" style={{ background: PALETTE[i % PALETTE.length] }} />}
              {d.label}: {d.value}
            </li>
          ))}
        </ul>
      )}
      {layout.caption && <p className="insight-caption">{layout.caption}</p>}
    </figure>
  );
}
