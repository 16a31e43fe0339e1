/** Mount point of the scripted media-campaign runner; enabled once start-up has finished. */
export function MediaCampaignBootstrap(_props: { enabled: boolean }) {
  return null;
}
