// Saves a text as a file through a temporary download link.

const revokeDelayMs = 1000;

export function downloadFile(
  name: string,
  text: string,
  mime = "text/plain",
): void {
  try {
    const blob = new Blob([text], { type: `${mime};charset=utf-8` });
    const address = URL.createObjectURL(blob);
    const link = document.createElement("a");
    link.href = address;
    link.download = name;
    link.rel = "noopener";
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(address), revokeDelayMs);
  } catch {
    // Nothing to report: the user sees that no file arrived and can try again.
  }
}
