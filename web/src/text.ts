/** An empty error text counts as no error anywhere on the page. */
export function present(text: string | null): text is string {
  return text !== null && text !== '';
}
