const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() &&
  a.getMonth() === b.getMonth() &&
  a.getDate() === b.getDate();

type Formats = { time: Intl.DateTimeFormat; day: Intl.DateTimeFormat };

// The formatters by locale, made once: each list of cards formats every row again, and a
// formatter made per call (as a date's toLocale… methods make one) costs the page its own copy of
// the locale's date patterns until the garbage collector gets round to it.
const formats = new Map<string, Formats>();

function formatsFor(locale: string | undefined): Formats {
  const key = locale ?? "";
  let f = formats.get(key);
  if (!f) {
    f = {
      time: new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit" }),
      day: new Intl.DateTimeFormat(locale, { month: "short", day: "numeric" }),
    };
    formats.set(key, f);
  }
  return f;
}

/**
 * A dictation card's time label in the user's locale: the time for today, "Вчера " and the time
 * for yesterday, else the short month name and the day.
 */
export function formatWhen(date: Date, now: Date = new Date(), locale?: string): string {
  const f = formatsFor(locale);
  const time = f.time.format(date);
  if (sameDay(date, now)) return time;
  const yesterday = new Date(now);
  yesterday.setDate(now.getDate() - 1);
  if (sameDay(date, yesterday)) return `Вчера ${time}`;
  return f.day.format(date);
}
