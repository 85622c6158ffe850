import { useQueryClient } from "@tanstack/react-query";
import { ExternalLink, LogOut, ShieldCheck } from "lucide-react";
import { useEffect, useState } from "react";
import { Button } from "@/components/ui/button";
import { useFocusStays, useRenewed } from "@/lib/a11y";
import { failureText } from "@/shell";
import { getAccessToken, norikClient } from "./client";
import { signedOutEvent, signInWithBrowser } from "./sign-in";
import { cn, wrapsWhenNarrow } from "@/lib/utils";

/** The account card at the end of the About screen: sign in through the browser, or sign out. */
export function NorikAccountPanel() {
  const queryClient = useQueryClient();
  const [signedIn, setSignedIn] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [action, setAction] = useState<"browser" | "logout" | null>(null);
  const [expanded, setExpanded] = useState(false);
  const renewed = useRenewed<HTMLButtonElement>();
  const card = useFocusStays();

  useEffect(() => {
    let mounted = true;
    void (async () => {
      const redirected = await norikClient.handleRedirect().catch(() => null);
      const token = redirected?.access_token ?? (await getAccessToken().catch(() => null));
      if (!mounted || !token) return;
      setSignedIn(true);
      if (window.location.hash.includes("access_token")) {
        // Keep the tokens out of the address.
        window.history.replaceState(
          window.history.state,
          "",
          window.location.pathname + window.location.search,
        );
      }
    })();
    return () => {
      mounted = false;
    };
  }, []);

  const invalidate = () => void queryClient.invalidateQueries({ queryKey: ["norik"] });

  async function signIn() {
    setAction("browser");
    setStatus(null);
    setStatus("Открыл браузер для входа через Norik…");
    try {
      await signInWithBrowser();
      setSignedIn(true);
      setStatus("Norik connected");
      invalidate();
    } catch (e) {
      setStatus(failureText(e));
    } finally {
      setAction(null);
    }
  }

  async function signOut() {
    setAction("logout");
    try {
      await norikClient.logout();
      window.dispatchEvent(new Event(signedOutEvent));
      setSignedIn(false);
      setExpanded(false);
      invalidate();
    } catch {
      // A failed sign-out is not shown; the card stays signed in.
    } finally {
      setAction(null);
    }
  }

  return (
    <div
      ref={card}
      data-testid="norik-account-panel"
      className="overflow-hidden rounded-card border border-white/10 bg-white/4"
    >
      {/* Named by its title and state: a new button when the state changes (see useRenewed). */}
      <button
        key={signedIn ? "in" : "out"}
        ref={renewed}
        type="button"
        aria-expanded={expanded}
        onClick={() => setExpanded((v) => !v)}
        className="flex w-full items-center gap-3 px-3.5 py-3 text-left hover:bg-white/4"
      >
        <span className="flex size-8 shrink-0 items-center justify-center rounded-[9px] bg-accent/15 text-accent">
          <ShieldCheck aria-hidden="true" size={16} strokeWidth={1.8} />
        </span>
        <span className="flex min-w-0 flex-col">
          <span className="text-sm font-medium text-fg">Norik</span>
          <span className={cn("truncate text-xs text-fg-muted", wrapsWhenNarrow)}>
            {signedIn ? "Аккаунт подключён" : "Вход не выполнен"}
          </span>
        </span>
      </button>
      <div className="flex flex-col gap-2 px-3.5 pb-3 empty:hidden">
        {signedIn && expanded && (
          <div className="flex border-t border-white/8 pt-2.5">
            <Button variant="ghost" size="sm" disabled={action !== null} onClick={signOut}>
              <LogOut aria-hidden="true" size={14} />
              Выйти
            </Button>
          </div>
        )}
        {!signedIn && (
          <Button size="sm" className="w-full" disabled={action !== null} onClick={signIn}>
            <ExternalLink aria-hidden="true" size={14} />
            Войти через браузер
          </Button>
        )}
        {status !== null && (
          <p className="text-xs text-fg-muted" role="status">
            {status}
          </p>
        )}
      </div>
    </div>
  );
}
