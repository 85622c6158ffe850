import { Route, Routes } from "react-router";
import { MainRoot } from "./main-root";

/** The window's URL path decides what the page shows; any other path renders nothing. */
export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<MainRoot />} />
      {/* The overlay window's pill mounts here once it is built; until then a transparent page. */}
      <Route path="/overlay" element={null} />
      <Route path="*" element={null} />
    </Routes>
  );
}
