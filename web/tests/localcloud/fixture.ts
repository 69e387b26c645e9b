// One local cloud per test file: started before the file's tests, with Alice and Bob signed in
// when asked, and removed after them.
import { afterAll, beforeAll } from "vitest";
import {
  signIn,
  startLocalCloud,
  type LocalCloud,
  type SignedIn,
  type StartOptions,
} from "./server";

export interface CloudFixture {
  cloud: LocalCloud;
  alice: SignedIn;
  bob: SignedIn;
}

export function localCloudForFile(
  options: StartOptions & { users?: boolean } = {},
): CloudFixture {
  const fixture = {} as CloudFixture;
  beforeAll(async () => {
    fixture.cloud = await startLocalCloud(options);
    if (options.users) {
      fixture.alice = await signIn(fixture.cloud, "alice@example.com", "Alice");
      fixture.bob = await signIn(fixture.cloud, "bob@example.com", "Bob");
    }
  });
  afterAll(() => fixture.cloud?.dispose());
  return fixture;
}
