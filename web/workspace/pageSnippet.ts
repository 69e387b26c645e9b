// What a page's card shows of its text.

/** The first line of the text that is not blank, without splitting the whole text. */
export function snippetOf(plain: string): string {
  const text = plain.trimStart();
  const end = text.indexOf("\n");
  return (end < 0 ? text : text.slice(0, end)).trimEnd();
}
