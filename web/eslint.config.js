// Lint settings of the front end, with the layer rule that keeps imports pointing downward.
import js from "@eslint/js";
import globals from "globals";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

// Layers import only downward: screens → store → cloud/vault → model. Screens are the *.tsx files
// and the frame, workspace and editor folders; they may import anything below them. Within the
// middle layer cloud may use the vault's sealing and the reminder rows, never the other way round
// (reminders sit beside the vault). The host's page bindings (app/host/, app/desktopShell.ts)
// import nothing of the app, so any layer may load them.
const upward = (folders) => `^(\\.\\./)+(${folders.join("|")})(/|\\.|$)`;
const screensOnly = "\\.tsx$";
const appExceptHostBindings = "^(\\.\\./)+app/(?!host/|desktopShell\\.ts$)";

function layer(files, forbidden, message) {
  return {
    files,
    ignores: ["**/*.tsx"],
    rules: {
      "no-restricted-imports": [
        "error",
        { patterns: forbidden.map((regex) => ({ regex, message })) },
      ],
      // The same rule for modules loaded on demand with import().
      "no-restricted-syntax": [
        "error",
        ...forbidden.map((regex) => ({
          selector: `ImportExpression[source.value=/${regex.replaceAll("/", "\\/")}/]`,
          message,
        })),
      ],
    },
  };
}

export default tseslint.config(
  { ignores: ["node_modules", "../dist"] },
  {
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    files: ["**/*.{ts,tsx}"],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    plugins: { "react-hooks": reactHooks },
    rules: { ...reactHooks.configs.recommended.rules },
  },
  layer(
    ["model/**"],
    [
      upward([
        "vault",
        "cloud",
        "reminders",
        "share",
        "store",
        "app",
        "workspace",
        "editor",
      ]),
    ],
    "The model is the lowest layer: it imports no other part of the app.",
  ),
  layer(
    ["vault/**", "reminders/**", "share/**"],
    [upward(["cloud", "store", "app", "workspace", "editor"]), screensOnly],
    "Vault, reminder and share logic import only the model and the vault's own logic.",
  ),
  layer(
    ["cloud/**"],
    [
      upward(["store", "workspace", "editor"]),
      appExceptHostBindings,
      screensOnly,
    ],
    "Cloud logic imports only the model, the vault's and reminders' logic and the host's page bindings.",
  ),
  layer(
    ["store/**"],
    [upward(["app", "workspace", "editor"]), screensOnly],
    "The store imports only cloud, vault and model; screens import the store, not the reverse.",
  ),
);
