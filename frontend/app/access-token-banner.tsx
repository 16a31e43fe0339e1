// Browser mode: a tab opened without the token (and with no page of the address open to hand it
// over), or whose token the server refused, says how to get in, instead of failing every call silently.
import { KeyRoundIcon } from "lucide-react";
import { AlertBanner } from "../shared/ui/alert-banner";
import { useEffect, useState } from "react";
import { MISSING_TOKEN_MESSAGE } from "../shared/access-token";
import { browserAccessToken, isBrowserMode, onBrowserAccessTokenDropped } from "../shared/backend";

export function AccessTokenBanner() {
  const [missing, setMissing] = useState(false);
  useEffect(() => {
    if (!isBrowserMode) return;
    let mounted = true;
    const look = () =>
      void browserAccessToken().then((token) => {
        if (mounted) setMissing(token === null);
      });
    look();
    // A refused token is dropped: the tab looks for another (another tab may hold the right one).
    const unsubscribe = onBrowserAccessTokenDropped(look);
    return () => {
      mounted = false;
      unsubscribe();
    };
  }, []);
  if (!missing) return null;
  return (
    <AlertBanner testId="access-token-missing" icon={KeyRoundIcon}>
      <p>{MISSING_TOKEN_MESSAGE}</p>
    </AlertBanner>
  );
}
