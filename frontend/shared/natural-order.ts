// Natural order: digit runs compare by value, case and accents are ignored; ties fall back to the
// plain locale comparison so that the order is total.
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

export function compareNatural(a: string, b: string): number {
  return collator.compare(a, b) || a.localeCompare(b);
}
