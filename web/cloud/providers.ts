// The OAuth providers the sign-in offers, in the order the dialog shows them.

export type OAuthProviderId = "google" | "apple";

export const oauthProviders: readonly OAuthProviderId[] = ["google", "apple"];

export const providerLabels: Record<OAuthProviderId, string> = {
  google: "Google",
  apple: "Apple",
};

/** Extra query parameters sent to the provider: Google always shows its account chooser. */
export const providerQueryParams: Record<
  OAuthProviderId,
  Record<string, string>
> = {
  google: { prompt: "select_account" },
  apple: {},
};
