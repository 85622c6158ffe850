import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Globe, LoaderCircle, LogOut, RefreshCw, Send } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { classifyError } from "@/api/errors";
import { useFocusScreenOnChange } from "@/app/screen-focus";
import { Alert } from "@/components/ui/alert";
import { BrandMark } from "@/components/ui/brand-mark";
import { Button } from "@/components/ui/button";
import { useFocusStays } from "@/lib/a11y";
import { failureText } from "@/shell";
import { useAppStore } from "@/store/app-store";
import { getAccessToken, norikClient } from "./client";
import {
  cancelLoopbackSignIn,
  loginOptionsQuery,
  signedOutEvent,
  signInWithBrowser,
  type LoginProvider,
} from "./sign-in";

export { Alert };

const providerButtons: Record<
  LoginProvider,
  { label: string; variant: "default" | "outline"; icon: typeof Globe }
> = {
  google: { label: "Google", variant: "default", icon: Globe },
  telegram: { label: "Telegram", variant: "outline", icon: Send },
};

const texts = {
  storage: {
    title: "Хранилище недоступно",
    text: "Не удалось прочитать токены из системного хранилища. Сессия не сброшена — повторите попытку.",
  },
  rejected: {
    title: "Сессия не принята",
    text: "Сервер отверг текущую сессию (401). Войдите заново, чтобы продолжить.",
  },
  signIn: { title: "Войдите в Talvo", text: "Авторизация через системный браузер." },
};

// What a screen reader says while the browser sign-in runs (the view shows it by the spinner).
export const waitingText = "Открыл браузер для входа через Norik…";

/**
 * Stands around the main window's pipelines and screens: until an access token is stored it
 * shows only the sign-in view, and it brings that view back when the server refused the session.
 */
export function SignInGate({ children }: { children?: ReactNode }) {
  const queryClient = useQueryClient();
  const loginOptions = useQuery(loginOptionsQuery());
  const [signedIn, setSignedIn] = useState<boolean | null>(null);
  const [running, setRunning] = useState<LoginProvider | null>(null);
  const [signInError, setSignInError] = useState<string | null>(null);
  const [storageError, setStorageError] = useState<string | null>(null);
  const [reload, setReload] = useState(0);
  const pipelineError = useAppStore((s) => s.pipelineError);
  const setPipelineError = useAppStore((s) => s.setPipelineError);

  useEffect(() => {
    let live = true;
    getAccessToken().then(
      (token) => {
        if (live) setSignedIn(!!token);
      },
      (e) => {
        if (live) setStorageError(failureText(e));
      },
    );
    return () => {
      live = false;
    };
  }, [reload]);

  // A sign-out from the account card closes the screens at once.
  useEffect(() => {
    const signedOut = () => {
      setSignedIn(false);
      setPipelineError(null);
    };
    window.addEventListener(signedOutEvent, signedOut);
    return () => window.removeEventListener(signedOutEvent, signedOut);
  }, [setPipelineError]);

  const rejected =
    signedIn === true && !!pipelineError && classifyError(pipelineError).kind === "auth";
  const view = storageError !== null ? texts.storage : rejected ? texts.rejected : texts.signIn;

  // The view is a screen of its own: the focus goes to it as it changes, and stays in it when
  // a button that had it is disabled (a sign-in starting) or goes (one ending).
  useFocusScreenOnChange(view.title);
  const box = useFocusStays();

  if (signedIn === true && !rejected && storageError === null) return <>{children}</>;

  async function signIn(provider: LoginProvider) {
    setRunning(provider);
    setSignInError(null);
    try {
      await signInWithBrowser(provider);
      setSignedIn(true);
      setPipelineError(null);
      void queryClient.invalidateQueries({ queryKey: ["norik"] });
    } catch (e) {
      const message = failureText(e);
      if (!message.toLowerCase().includes("cancelled")) setSignInError(message);
    } finally {
      setRunning(null);
    }
  }

  async function signInAgain() {
    try {
      await norikClient.logout();
    } catch (e) {
      // The tokens could not be removed: say so rather than pretend to be signed out. From the
      // storage view the storage itself is what fails, and its error is already shown: the
      // sign-in starts again there, and a new one's tokens replace the old.
      if (storageError === null) {
        setSignInError(failureText(e));
        return;
      }
    }
    setStorageError(null);
    setSignedIn(false);
    setRunning(null);
    setSignInError(null);
    setPipelineError(null);
  }

  function retry() {
    setStorageError(null);
    setReload((n) => n + 1);
  }

  const choosing = signedIn !== true && storageError === null;
  const providers = loginOptions.data?.providers ?? [];

  return (
    <div
      ref={box}
      data-slot="sign-in-gate"
      className="flex h-full w-full items-center justify-center overflow-y-auto p-6"
    >
      <section
        key={view.title}
        data-screen-focus
        aria-label={view.title}
        tabIndex={-1}
        className="flex w-full max-w-[420px] flex-col items-center gap-4 text-center"
      >
        <div className="flex size-16 items-center justify-center rounded-full bg-accent/15 text-accent">
          <BrandMark size={30} />
        </div>
        <div className="flex flex-col gap-1.5">
          <h1 className="text-xl font-semibold text-fg">{view.title}</h1>
          <p className="text-sm text-fg-muted">{view.text}</p>
        </div>

        {signedIn === null && storageError === null && (
          <div className="flex items-center gap-2 text-sm text-fg-muted" role="status">
            <LoaderCircle aria-hidden="true" size={16} className="animate-spin" />
            Проверяю доступ
          </div>
        )}

        {storageError !== null && (
          <>
            <Alert tone="error">{storageError}</Alert>
            <div className="flex gap-2">
              <Button variant="outline" onClick={retry}>
                <RefreshCw aria-hidden="true" size={16} />
                Повторить
              </Button>
              <Button variant="ghost" onClick={signInAgain}>
                <LogOut aria-hidden="true" size={16} />
                Войти заново
              </Button>
            </div>
          </>
        )}

        {rejected && storageError === null && (
          <Button variant="ghost" onClick={signInAgain}>
            <LogOut aria-hidden="true" size={16} />
            Войти заново
          </Button>
        )}

        {choosing && providers.length > 0 && (
          <div className="flex w-full flex-col items-center gap-2">
            <div className="grid w-full grid-cols-2 gap-2">
              {providers.map(({ provider }) => {
                const b = providerButtons[provider];
                const Glyph = running === provider ? LoaderCircle : b.icon;
                return (
                  <Button
                    key={provider}
                    size="lg"
                    variant={b.variant}
                    className="h-12 w-full"
                    disabled={running !== null}
                    onClick={() => void signIn(provider)}
                  >
                    <Glyph
                      aria-hidden="true"
                      size={18}
                      className={running === provider ? "animate-spin" : undefined}
                    />
                    {b.label}
                  </Button>
                );
              })}
            </div>
            {running !== null && (
              <>
                <p role="status" className="sr-only">
                  {waitingText}
                </p>
                <Button
                  variant="link"
                  size="sm"
                  onClick={() => void cancelLoopbackSignIn().catch(() => {})}
                >
                  Отменить
                </Button>
              </>
            )}
          </div>
        )}

        {choosing && loginOptions.isSuccess && providers.length === 0 && (
          <Alert tone="warning">
            Для приложения не включены способы входа. Проверьте настройки клиента в Identity.
          </Alert>
        )}

        {choosing && loginOptions.isError && (
          <Alert tone="error">{failureText(loginOptions.error)}</Alert>
        )}

        {signInError !== null && <Alert tone="error">{signInError}</Alert>}
      </section>
    </div>
  );
}
