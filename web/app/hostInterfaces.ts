// What the desktop bridge uses of the host's page interfaces, loaded together
// and only inside the host.

/** Sends one command to the host; answers its JSON result or fails with its text. */
export type HostCommandCall = (
  command: string,
  args: Record<string, unknown>,
) => Promise<unknown>;

export interface HostNotificationInterface {
  isPermissionGranted(): Promise<boolean>;
  /** The permission state text; only "granted" counts. */
  requestPermission(): Promise<string>;
  /** Hands the notification to the host; may fail after the fact. */
  sendNotification(options: {
    title: string;
    body?: string;
  }): Promise<void> | void;
}

export interface HostAutostartInterface {
  isEnabled(): Promise<boolean>;
  enable(): Promise<void>;
  disable(): Promise<void>;
}

export interface HostInterfaces {
  call: HostCommandCall;
  notification: HostNotificationInterface;
  autostart: HostAutostartInterface;
}
