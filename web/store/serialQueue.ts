// Runs asynchronous operations one at a time, in the order asked: the vault flows and the account
// wiring share one, so that none of them writes a key, an epoch or a status after a later one.

export type SerialQueue = <T>(operation: () => Promise<T>) => Promise<T>;

export function serialQueue(): SerialQueue {
  let tail: Promise<unknown> = Promise.resolve();
  return (operation) => {
    const result = tail.then(operation);
    tail = result.catch(() => undefined);
    return result;
  };
}
