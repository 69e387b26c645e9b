// Time limits for tests whose work takes long: the limit follows that work on this machine as it is
// loaded while the file runs, never a fixed guess of its speed.

/**
 * The limit for work made of `parts` parts like `onePart`, which is run and timed once: room for
 * the load on the machine to grow tenfold while the file runs.
 */
export async function limitFollowing(
  parts: number,
  onePart: () => Promise<unknown>,
): Promise<number> {
  const started = performance.now();
  await onePart();
  return 5_000 + Math.ceil(10 * parts * (performance.now() - started));
}
