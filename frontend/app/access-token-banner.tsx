// Browser mode: a tab opened without the token (and with no page of the address open to hand it
// over) says how to get in, instead of failing every call silently.
import { KeyRoundIcon } from "lucide-react";
import { useEffect, useState } from "react";
import { MISSING_TOKEN_MESSAGE } from "../shared/access-token";
import { browserAccessToken, isBrowserMode } from "../shared/backend";

export function AccessTokenBanner() {
  const [missing, setMissing] = useState(false);
  useEffect(() => {
    if (!isBrowserMode) return;
    let mounted = true;
    void browserAccessToken().then((token) => {
      if (mounted) setMissing(token === null);
    });
    return () => {
      mounted = false;
    };
  }, []);
  if (!missing) return null;
  return (
    <div
      role="alert"
      data-testid="access-token-missing"
      className="flex shrink-0 items-start gap-3 border-b border-destructive/30 bg-destructive/8 px-4 py-2.5 text-sm dark:bg-destructive/15"
    >
      <KeyRoundIcon className="mt-0.5 size-4 shrink-0 text-destructive" aria-hidden />
      <p>{MISSING_TOKEN_MESSAGE}</p>
    </div>
  );
}
