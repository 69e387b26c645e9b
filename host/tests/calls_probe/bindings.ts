// The page-side host bindings, bundled for the probe page exactly as the app loads them.
export * as core from "../../../web/app/host/core.ts";
export * as event from "../../../web/app/host/event.ts";
export * as notification from "../../../web/app/host/notification.ts";
export * as autostart from "../../../web/app/host/autostart.ts";
export * as opener from "../../../web/app/host/opener.ts";
export * as oauth from "../../../web/app/host/oauth.ts";
