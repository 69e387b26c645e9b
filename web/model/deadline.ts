// Waiting on an answer that may never come: a server that accepted the connection and went quiet
// must not hold the start of the app or a sync cycle for ever.

/** How long the start of the app waits on the server before going on with what the device holds. */
export const startupAnswerMs = 4_000;

export class NoAnswerError extends Error {
  constructor(what: string) {
    super(`${what}: 서버가 응답하지 않습니다`);
    this.name = "NoAnswerError";
  }
}

/** The promise's outcome, or a `NoAnswerError` once `ms` have passed without one. */
export function withinTime<T>(
  promise: Promise<T>,
  ms: number,
  what: string,
): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new NoAnswerError(what)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}
