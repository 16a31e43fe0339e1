// Browser mode: a tab opened without the token (and with no page of the address open to hand it
// over) says how to get in, instead of failing every call silently.
import { KeyRoundIcon } from "lucide-react";
import { AlertBanner } from "../shared/ui/alert-banner";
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
    <AlertBanner testId="access-token-missing" icon={KeyRoundIcon}>
      <p>{MISSING_TOKEN_MESSAGE}</p>
    </AlertBanner>
  );
}
