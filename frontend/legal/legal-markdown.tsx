// Legal documents rendered from plain Markdown. The renderer's defaults are the safety rules: raw
// HTML shows as text, and a link keeps its address only when it is relative or http(s), irc(s),
// mailto or xmpp.
import type { ComponentProps } from "react";
import Markdown from "react-markdown";
import type { Components } from "react-markdown";
import { cn } from "../shared/ui/cn";

const HEADING = "font-semibold tracking-tight";

export const LEGAL_MARKDOWN_CLASSES = {
  h1: cn(HEADING, "text-2xl font-bold text-balance"),
  h2: cn(HEADING, "mt-8 text-xl first:mt-0"),
  h3: cn(HEADING, "mt-6 text-lg"),
  h4: cn(HEADING, "mt-5 text-base"),
  p: "mt-4 leading-7 first:mt-0",
  ul: "my-4 ml-6 list-disc [&>li]:mt-2",
  ol: "my-4 ml-6 list-decimal [&>li]:mt-2",
  blockquote: "mt-4 border-l-2 border-border pl-4 text-muted-foreground italic",
  a: "font-medium text-primary underline underline-offset-4",
  code: "rounded bg-muted px-1 py-0.5 font-mono text-[0.9em] font-medium",
  pre: "mt-4 overflow-x-auto rounded-md bg-muted p-4 font-mono text-xs leading-5 [&>code]:bg-transparent [&>code]:p-0 [&>code]:text-[length:inherit] [&>code]:font-normal",
  hr: "my-6 border-border",
} as const;

type Tag = keyof typeof LEGAL_MARKDOWN_CLASSES;

function styled<T extends Tag>(tag: T) {
  const Styled = ({ node: _node, className, ...props }: ComponentProps<T> & { node?: unknown }) => {
    const Element = tag as string as "div";
    // Code that names its language keeps only that class.
    const classes = tag === "code" && className ? className : cn(LEGAL_MARKDOWN_CLASSES[tag], className);
    return <Element {...(props as ComponentProps<"div">)} className={classes} />;
  };
  Styled.displayName = `Legal${tag}`;
  return Styled;
}

const COMPONENTS: Components = Object.fromEntries(
  (Object.keys(LEGAL_MARKDOWN_CLASSES) as Tag[]).map((tag) => [tag, styled(tag)]),
) as Components;

export function LegalMarkdown({ text }: { text: string }) {
  return <Markdown components={COMPONENTS}>{text}</Markdown>;
}
