// A tab that throws while it renders (or whose module cannot be loaded) shows the error in its own
// panel; the header, the other tabs and the project switcher keep working.
import { CircleAlertIcon } from "lucide-react";
import { Component } from "react";
import type { ReactNode } from "react";
import { Button } from "../shared/ui/button";

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message !== "" ? error.message : error.name;
  return String(error);
}

export function TabErrorPanel({ label, error, onRetry }: { label: string; error: unknown; onRetry: () => void }) {
  return (
    <div role="alert" data-testid="tab-error" className="flex flex-1 items-start justify-center overflow-auto p-8">
      <div className="grid max-w-2xl min-w-0 gap-3 rounded-lg border border-destructive/30 bg-destructive/8 p-4 text-sm dark:bg-destructive/15">
        <p className="flex items-center gap-2 font-semibold text-destructive">
          <CircleAlertIcon className="size-4 shrink-0" aria-hidden />
          The {label} tab stopped because of an error.
        </p>
        <p className="font-mono text-xs break-all whitespace-pre-wrap">{errorText(error)}</p>
        <p className="text-muted-foreground">The other tabs and the project switcher still work. Your saved data is not affected.</p>
        <div>
          <Button variant="outline" size="sm" onClick={onRetry}>
            Try again
          </Button>
        </div>
      </div>
    </div>
  );
}

interface BoundaryProps {
  label: string;
  children: ReactNode;
}

export class TabErrorBoundary extends Component<BoundaryProps, { error: unknown; failed: boolean }> {
  state = { error: null as unknown, failed: false };

  static getDerivedStateFromError(error: unknown) {
    return { error, failed: true };
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return <TabErrorPanel label={this.props.label} error={this.state.error} onRetry={() => this.setState({ error: null, failed: false })} />;
  }
}
