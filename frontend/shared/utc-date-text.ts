// Instants as the tables show them: "Mar 4, 2024 09:05 UTC".
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const pad2 = (n: number) => String(n).padStart(2, "0");

export function formatUtcDateTime(micros: number, options: { alignParts?: boolean; includeUtc?: boolean } = {}) {
  const date = new Date(Math.floor(micros / 1000));
  const day = date.getUTCDate();
  const dayText = options.alignParts && day < 10 ? `\u00a0${day}` : String(day);
  const seconds = date.getUTCSeconds();
  const time = `${pad2(date.getUTCHours())}:${pad2(date.getUTCMinutes())}${
    options.alignParts || seconds !== 0 ? `:${pad2(seconds)}` : ""
  }`;
  const utc = options.includeUtc === false ? "" : " UTC";
  return `${MONTHS[date.getUTCMonth()]} ${dayText}, ${date.getUTCFullYear()} ${time}${utc}`;
}
