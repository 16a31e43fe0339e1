/** A centred title with an optional body text; fills the tab while the Dataset cannot be explored. */
export function StatusPanel({ title, body }: { title: string; body?: string }) {
  return (
    <div className="flex min-h-0 flex-1 items-center justify-center p-8" data-testid="records-status-panel">
      <div className="grid max-w-[28rem] gap-2 text-center">
        <h2 className="text-lg font-medium">{title}</h2>
        {body && <p className="text-sm text-muted-foreground">{body}</p>}
      </div>
    </div>
  );
}
