// Where the library memory shows is stored. When another account takes the device, its rows are
// moved to a park database; a write of what memory showed then goes there, never into the rows of
// the account moved in, and no write runs while the rows are exchanged.

import { localDb, TavrelDb } from "../model/db.ts";

/** The rows of one library: the device's, or those of the park database they were moved to. */
export interface Library {
  parkedIn: string | null;
}

async function inPark<T>(
  name: string,
  write: (db: TavrelDb) => Promise<T>,
): Promise<T> {
  const park = new TavrelDb(name);
  try {
    return await write(park);
  } finally {
    park.close();
  }
}

export class LibraryRows {
  /** The library memory shows; a write is taken with it when it takes the page or holder. */
  shown: Library = { parkedIn: null };
  /**
   * The account the rows memory shows belonged to when they were read (null: no account's). Another
   * tab may have moved them since.
   */
  shownOwner: string | null = null;
  private exchanging: Promise<void> | null = null;
  private readonly writing = new Set<Promise<unknown>>();

  /** Runs `write` on the library's rows once no exchange of the device's rows is under way. */
  async write<T>(
    library: Library,
    write: (db: TavrelDb) => Promise<T>,
  ): Promise<T> {
    while (this.exchanging) await this.exchanging;
    const run =
      library.parkedIn === null
        ? write(localDb)
        : inPark(library.parkedIn, write);
    this.writing.add(run);
    try {
      return await run;
    } finally {
      this.writing.delete(run);
    }
  }

  /**
   * Runs `exchange` with no write under way; it calls `movedTo` with the park database the rows
   * memory shows went to, which later writes of them then reach.
   */
  async exchange<T>(
    exchange: (movedTo: (park: string) => void) => Promise<T>,
  ): Promise<T> {
    let done = () => {};
    this.exchanging = new Promise((resolve) => (done = resolve));
    const shown = this.shown;
    try {
      await Promise.allSettled([...this.writing]);
      return await exchange((park) => (shown.parkedIn = park));
    } finally {
      this.exchanging = null;
      done();
    }
  }

  /** Resolves once no write runs, counting those that start meanwhile. */
  async settle(): Promise<void> {
    while (this.writing.size > 0) await Promise.allSettled([...this.writing]);
  }

  /** Memory shows the device's rows from now on. */
  showDevice(): void {
    if (this.shown.parkedIn !== null) this.shown = { parkedIn: null };
  }
}
