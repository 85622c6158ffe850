import { Route, Routes } from "react-router";
import { OverlayApp } from "@/overlay/overlay-app";
import { MainRoot } from "./main-root";

/** The window's URL path decides what the page shows; any other path renders nothing. */
export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<MainRoot />} />
      <Route path="/overlay" element={<OverlayApp />} />
      <Route path="*" element={null} />
    </Routes>
  );
}
