import "./fonts";
import "./index.css";
import { releaseCancelledAnimations } from "@/lib/release-animations";
import { getTargetOs } from "@/screens/onboarding/platform";

releaseCancelledAnimations();

// Asked at once, so that key spellings are known by the time the screens first draw.
void getTargetOs().catch(() => {});

const root = document.getElementById("root");
if (!root) throw new Error("missing #root");

// Both windows load this page; the overlay's route loads only its pill, not the main window's
// screens, whose code would otherwise sit in the overlay's web process all day.
const page = /^\/overlay\/?$/.test(window.location.pathname)
  ? import("@/overlay/overlay-page")
  : import("@/app/main-page");
page.then(
  ({ render }) => render(root),
  (e: unknown) => console.error("page failed to load:", e),
);
