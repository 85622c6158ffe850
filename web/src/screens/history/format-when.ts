const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() &&
  a.getMonth() === b.getMonth() &&
  a.getDate() === b.getDate();

/**
 * A dictation card's time label in the user's locale: the time for today, "Вчера " and the time
 * for yesterday, else the short month name and the day.
 */
export function formatWhen(date: Date, now: Date = new Date(), locale?: string): string {
  const time = date.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" });
  if (sameDay(date, now)) return time;
  const yesterday = new Date(now);
  yesterday.setDate(now.getDate() - 1);
  if (sameDay(date, yesterday)) return `Вчера ${time}`;
  return date.toLocaleDateString(locale, { month: "short", day: "numeric" });
}
