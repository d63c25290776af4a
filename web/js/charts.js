// The history charts: processor temperature and power, drive temperatures, fan duties and speeds.
// Their cursors move together, and each chart follows the width of its box.
import uPlot from "../vendor/uPlot.esm.js";
import { formatCelsius, formatClock, formatPercent, formatRPM, formatWatts, missing } from "./format.js";
import { cpuSourceShort, fanTitleOfId } from "./labels.js";
import { fanStyle, singleStyle, slotStyle } from "./series-style.js";
import { slotName } from "./slots.js";

const syncKey = "zel-history";

function pad(value) {
  return String(value).padStart(2, "0");
}

// Seconds only where the ticks are closer than a minute.
function clockLabels(u, splits, axisIndex, space, step) {
  return splits.map((seconds) => {
    const date = new Date(seconds * 1000);
    return step >= 60 ? `${pad(date.getHours())}:${pad(date.getMinutes())}` : formatClock(date);
  });
}

// Tick steps in whole seconds, up to the 24 hours the history keeps.
const timeSteps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600];

// A little room around the lines; a flat line is not stretched over the whole height.
function paddedRange(fromZero) {
  return (u, min, max) => {
    if (min == null || max == null) {
      return [0, 100];
    }
    const pad = Math.max(2, (max - min) * 0.15);
    return [fromZero ? 0 : Math.floor(min - pad), Math.ceil(max + pad)];
  };
}

const charts = [
  {
    key: "cpu",
    title: "处理器温度（°C）",
    lines: (series) => [{ name: cpuSourceShort(series.cpu.source), style: singleStyle(), values: series.cpu.values }],
    format: (value) => formatCelsius(value, 1),
  },
  {
    key: "power",
    title: "处理器功耗（W）",
    lines: (series) => [{ name: "处理器封装", style: singleStyle(), values: series.power }],
    format: (value) => formatWatts(value, 1),
    fromZero: true,
  },
  {
    key: "drives",
    title: "硬盘温度（°C）",
    lines: (series) =>
      series.drives.map((drive) => ({ name: slotName(drive), style: slotStyle(drive), values: drive.values })),
    format: (value) => formatCelsius(value, 0),
  },
  {
    key: "duty",
    title: "风扇占空比（%）",
    lines: (series) =>
      series.duty.map((fan) => ({ name: fanTitleOfId(fan.id), style: fanStyle(fan), values: fan.values })),
    format: formatPercent,
    range: [0, 100],
  },
  {
    key: "rpm",
    title: "风扇转速（转/分）",
    lines: (series) =>
      series.rpm.map((fan) => ({ name: fanTitleOfId(fan.id), style: fanStyle(fan), values: fan.values })),
    format: formatRPM,
    fromZero: true,
  },
];

// Away from the cursor the legend shows the latest values rather than dashes.
function showLatestWithoutCursor(u) {
  const count = u.data[0].length;
  const cursorAway = u.cursor.left == null || u.cursor.left < 0;
  if (cursorAway && count > 0 && u.legend.idx !== count - 1) {
    u.setLegend({ idx: count - 1 }, false);
  }
}

function chartHeight(width) {
  return Math.round(Math.min(220, Math.max(150, width * 0.4)));
}

function options(chart, lines, width) {
  return {
    width,
    height: chartHeight(width),
    cursor: { sync: { key: syncKey }, points: { size: 6 } },
    legend: { live: true },
    hooks: { setLegend: [showLatestWithoutCursor] },
    scales: {
      // A single sample still gets a readable time axis: the minute before it.
      x: { time: true, range: (u, min, max) => (min === max ? [min - 60, max] : [min, max]) },
      y: { range: chart.range ?? paddedRange(chart.fromZero) },
    },
    axes: [
      {
        values: clockLabels,
        incrs: timeSteps,
        space: 70,
        stroke: "#5d6677",
        grid: { stroke: "#e6e9ef" },
        ticks: { stroke: "#d9dde5" },
      },
      { stroke: "#5d6677", grid: { stroke: "#e6e9ef" }, ticks: { stroke: "#d9dde5" }, size: 52 },
    ],
    series: [
      { label: "时间", value: (u, seconds) => (seconds == null ? missing : formatClock(new Date(seconds * 1000))) },
      ...lines.map((line) => ({
        label: line.name,
        stroke: line.style.stroke,
        dash: line.style.dash,
        width: 2,
        spanGaps: false,
        value: (u, value) => (value == null ? missing : chart.format(value)),
      })),
    ],
  };
}

// One figure: a caption, and either the chart or a note that there is nothing to draw.
class HistoryChart {
  constructor(parent, chart) {
    this.chart = chart;
    this.plot = null;
    this.signature = "";
    this.figure = document.createElement("figure");
    this.figure.className = "history-chart";
    const caption = document.createElement("figcaption");
    caption.textContent = this.chart.title;
    this.box = document.createElement("div");
    this.box.className = "history-plot";
    this.empty = document.createElement("p");
    this.empty.className = "muted history-empty";
    this.empty.textContent = "暂无数据";
    this.figure.append(caption, this.box, this.empty);
    parent.append(this.figure);
    this.resizer = new ResizeObserver(() => this.fit());
    this.resizer.observe(this.box);
  }

  width() {
    return Math.floor(this.box.clientWidth);
  }

  fit() {
    const width = this.width();
    if (this.plot && width > 0 && width !== this.plot.width) {
      this.plot.setSize({ width, height: chartHeight(width) });
    }
  }

  draw(series) {
    const lines = this.chart.lines(series);
    const hasData = lines.some((line) => line.values.some((value) => value !== null));
    this.empty.hidden = hasData;
    this.box.hidden = !hasData;
    const width = this.width();
    if (!hasData || width === 0) {
      return;
    }
    const data = [series.times, ...lines.map((line) => line.values)];
    const signature = lines.map((line) => `${line.name} ${line.style.stroke}`).join("\n");
    if (this.plot && signature === this.signature) {
      this.plot.setData(data);
      showLatestWithoutCursor(this.plot);
      return;
    }
    this.plot?.destroy();
    this.signature = signature;
    this.plot = new uPlot(options(this.chart, lines, width), data, this.box);
  }
}

// The charts in one container; draw() takes History.series().
export function createHistoryCharts(container) {
  const figures = charts.map((chart) => new HistoryChart(container, chart));
  return {
    draw(series) {
      for (const figure of figures) {
        figure.draw(series);
      }
    },
  };
}
