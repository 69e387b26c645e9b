// The stored page-body document: a tree of nodes with marks on text and inline nodes.

export interface DocMark {
  type: string;
  attrs?: Record<string, unknown>;
}

// Read-only arrays also keep the database's typed key paths from recursing without end.
export interface DocNode {
  type: string;
  attrs?: Record<string, unknown>;
  content?: readonly DocNode[];
  marks?: readonly DocMark[];
  text?: string;
}

/** A fresh empty document: a `doc` holding one empty `paragraph`. */
export function emptyDoc(): DocNode {
  return { type: "doc", content: [{ type: "paragraph" }] };
}

export function isDocNode(value: unknown): value is DocNode {
  if (typeof value !== "object" || value === null) return false;
  const node = value as Record<string, unknown>;
  return (
    typeof node.type === "string" &&
    (node.content === undefined || Array.isArray(node.content))
  );
}

function isInline(node: DocNode): boolean {
  return node.type === "text" || node.type === "hardBreak";
}

/**
 * Plain text of a document: the text of each text block on its own line, hard breaks as line
 * breaks. Nodes without text (images, attachments) give nothing.
 */
export function docToPlainText(doc: DocNode): string {
  const lines: string[] = [];
  collectLines(doc, lines);
  return lines.join("\n");
}

function collectLines(node: DocNode, lines: string[]): void {
  const children = node.content ?? [];
  let run: string | null = null;
  for (const child of children) {
    if (isInline(child)) {
      run = (run ?? "") + (child.type === "text" ? (child.text ?? "") : "\n");
    } else if (child.content && child.content.length > 0) {
      if (run !== null) lines.push(run);
      run = null;
      collectLines(child, lines);
    } else if (isTextBlockType(child.type)) {
      if (run !== null) lines.push(run);
      run = null;
      lines.push("");
    }
  }
  if (run !== null) lines.push(run);
}

// Blocks that stand for a (possibly empty) line of text even with no content.
function isTextBlockType(type: string): boolean {
  return type === "paragraph" || type === "heading" || type === "codeBlock";
}

/** The text nodes of a document, line by line as `docToPlainText` puts them; hard breaks as null. */
function textLines(node: DocNode, lines: (DocNode | null)[][]): void {
  let run: (DocNode | null)[] | null = null;
  for (const child of node.content ?? []) {
    if (isInline(child)) {
      (run ??= []).push(child.type === "text" ? child : null);
    } else if (child.content && child.content.length > 0) {
      if (run !== null) lines.push(run);
      run = null;
      textLines(child, lines);
    } else if (isTextBlockType(child.type)) {
      if (run !== null) lines.push(run);
      run = null;
      lines.push([]);
    }
  }
  if (run !== null) lines.push(run);
}

/**
 * Makes the document's text nodes slices of its plain text, so that a page read from the database
 * holds its text once instead of twice. Works in place, on a document nobody else holds yet; stops
 * at the first text that is not where the plain text has it.
 */
export function shareTextWithPlain(doc: DocNode, plain: string): void {
  const lines: (DocNode | null)[][] = [];
  textLines(doc, lines);
  let at = 0;
  for (const [index, line] of lines.entries()) {
    if (index > 0 && plain[at++] !== "\n") return;
    for (const node of line) {
      if (node === null) {
        if (plain[at++] !== "\n") return;
        continue;
      }
      const text = node.text ?? "";
      if (!plain.startsWith(text, at)) return;
      if (text.length > 0) node.text = plain.slice(at, at + text.length);
      at += text.length;
    }
  }
}
