// The operator's master recovery public key is a build setting: base64 of its
// DER SubjectPublicKeyInfo in VITE_MASTER_PUBLIC_KEY. Empty by default, and
// then master recovery is refused.
export const buildMasterPublicKey: string =
  import.meta.env.VITE_MASTER_PUBLIC_KEY ?? "";
