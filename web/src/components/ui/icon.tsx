import {
  ArrowRight,
  BookOpen,
  Check,
  ChevronDown,
  ChevronLeft,
  ChevronRight,
  ChevronUp,
  Clock,
  Copy,
  Download,
  Flame,
  Folder,
  Gauge,
  Globe,
  House,
  Info,
  KeyRound,
  Keyboard,
  Mic,
  Monitor,
  Palette,
  Pencil,
  Plus,
  Power,
  RefreshCw,
  Search,
  Send,
  Settings,
  Shield,
  Sparkles,
  Trash2,
  Type,
  Volume2,
  VolumeX,
  WandSparkles,
  X,
  Zap,
  type LucideIcon,
} from "lucide-react";

export const iconMap = {
  home: House,
  chevR: ChevronRight,
  chevL: ChevronLeft,
  chevD: ChevronDown,
  chevU: ChevronUp,
  check: Check,
  x: X,
  plus: Plus,
  search: Search,
  keyboard: Keyboard,
  mic: Mic,
  wand: WandSparkles,
  folder: Folder,
  globe: Globe,
  book: BookOpen,
  palette: Palette,
  volume: Volume2,
  volumeX: VolumeX,
  refresh: RefreshCw,
  download: Download,
  key: KeyRound,
  clock: Clock,
  copy: Copy,
  send: Send,
  shield: Shield,
  gauge: Gauge,
  flame: Flame,
  type: Type,
  monitor: Monitor,
  power: Power,
  info: Info,
  sparkles: Sparkles,
  settings: Settings,
  arrowR: ArrowRight,
  trash: Trash2,
  pencil: Pencil,
  zap: Zap,
} satisfies Record<string, LucideIcon>;

export type IconName = keyof typeof iconMap;

export function Icon({
  name,
  size = 18,
  strokeWidth = 1.8,
  className,
}: {
  name: IconName;
  size?: number;
  strokeWidth?: number;
  className?: string;
}) {
  const Glyph = iconMap[name];
  return (
    <Glyph
      data-slot="icon"
      data-icon={name}
      size={size}
      strokeWidth={strokeWidth}
      aria-hidden="true"
      className={className}
    />
  );
}
