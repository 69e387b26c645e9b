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
